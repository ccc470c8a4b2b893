/*
 * Checks the minidump writer and the crash guard by reading their output back with MinidumpReader
 * and comparing it with what /proc and the program's own file report. The first test dumps the
 * live process while a second thread is parked, then walks the streams by raw offsets. The crash
 * tests run in death-test children. A thread that has entered the guard and then faults or throws
 * ends the child with the code it passed: -1 shows up as exit status 255, and -2 as 254. A fault
 * on a thread that has not entered the guard skips the filter.
 */
#include "platform/minidump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/crash_guard.h"
#include "unit/common/minidump_reader.h"

namespace fs = std::filesystem;

namespace {

// The pid keeps parallel test processes apart; for example, "qm-dump" under pid 1234 becomes
// qm-dump-1234.dmp in the temp directory.
std::string TempPath(const char* name) {
  return (fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".dmp")).string();
}

// Used both to match module names in the dump and to open the executable when looking for its
// build id.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// A thread parked in a system call until released.
class ParkedThread {
 public:
  // The constructor returns only after the thread has stored its kernel tid, so tid() is never 0
  // afterwards. The thread then waits on cv_ until release_ is set.
  ParkedThread() {
    thread_ = std::thread([this] {
      tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return release_; });
    });
    while (tid_.load() == 0) std::this_thread::yield();
  }
  // release_ is set under the mutex before notifying, so the wait predicate cannot miss it.
  // Joining keeps the thread alive for as long as the object exists.
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool release_ = false;
};

}  // namespace

TEST(MinidumpTest, DumpOfTheRunningProcessHasItsStreams) {
  // Creating the parked thread first gives the dump a second thread, one that sits blocked in a
  // system call.
  ParkedThread parked;
  std::string path = TempPath("qm-dump");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A null crash argument means no crash information, which is why stream 6 is expected to be
  // absent below.
  ASSERT_EQ(qm::platform::WriteMinidump(fd, 0x24, nullptr), 0);
  close(fd);

  MinidumpReader md;
  ASSERT_TRUE(md.Load(path)) << md.error();
  EXPECT_EQ(md.flags(), 0x24u);
  for (uint32_t type : {3u, 4u, 5u, 7u, 12u, 14u, 15u, 24u, 0x47670003u, 0x47670006u, 0x47670009u}) {
    EXPECT_TRUE(md.Has(type)) << "stream " << type;
  }
  EXPECT_FALSE(md.Has(6)) << "no exception without a crash";

  // Stream returns the record's offset in the file and its size.
  auto [sys, sys_size] = md.Stream(7);
  ASSERT_EQ(sys_size, 56u);
  EXPECT_EQ(md.U16(sys), 9);             // AMD64
  EXPECT_EQ(md.U32(sys + 20), 0x8201u);  // Linux
  EXPECT_GE(md.Bytes(sys)[6], 1);
  EXPECT_EQ(md.String(md.U32(sys + 24)).rfind("Linux ", 0), 0u);

  // The test program is a module that holds this function's code.
  auto here = reinterpret_cast<uint64_t>(&SelfPath);
  bool found_self = false;
  for (const MdModule& m : md.Modules()) {
    if (m.name == SelfPath()) {
      found_self = true;
      EXPECT_LE(m.base, here);
      EXPECT_LT(here, m.base + m.size);
    }
  }
  EXPECT_TRUE(found_self);

  // Modules carry their GNU build id ("BpEL" records); the test program's
  // equals the one in its file.
  auto [mods, mods_size] = md.Stream(4);
  // The module list is a 4-byte count followed by 108-byte records. Record i starts at mods + 4 +
  // 108*i, so i = 2 starts at mods + 220. The name offset is at +20, and the size and offset of
  // the build-id record are at +76 and +80.
  uint32_t module_count = md.U32(mods);
  std::string self_id;
  for (uint32_t i = 0; i < module_count; ++i) {
    uint32_t m = mods + 4 + 108 * i;
    if (md.String(md.U32(m + 20)) != SelfPath()) continue;
    uint32_t cv_size = md.U32(m + 76), cv_rva = md.U32(m + 80);
    ASSERT_GT(cv_size, 4u);
    ASSERT_TRUE(md.Fits(cv_rva, cv_size));
    // After the 4-byte tag, the rest of the record is the raw build id.
    EXPECT_EQ(md.U32(cv_rva), 0x4270454cu);
    self_id.assign(md.Bytes(cv_rva + 4), cv_size - 4);
  }
  std::string file = [] {
    std::ifstream f(SelfPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }();
  // In the file, the id follows the "GNU\0" note name.
  EXPECT_NE(file.find(std::string("GNU\0", 4) + self_id), std::string::npos) << "build id not in the file";

  // Thread names.
  auto [names, names_size] = md.Stream(24);
  // The stream is a count followed by 12-byte entries: the tid at +0 and a 64-bit name offset at
  // +4. A count of 3 therefore needs exactly 40 bytes.
  ASSERT_EQ(names_size, 4 + 12 * md.U32(names));
  bool named_self = false;
  for (uint32_t i = 0; i < md.U32(names); ++i) {
    uint32_t e = names + 4 + 12 * i;
    if (md.U32(e) == static_cast<uint32_t>(syscall(SYS_gettid))) {
      std::string comm;
      // The kernel's name for this thread, read from /proc/self/comm.
      std::ifstream("/proc/self/comm") >> comm;
      named_self = md.String(static_cast<uint32_t>(md.U64(e + 4))) == comm;
    }
  }
  EXPECT_TRUE(named_self);

  // This thread first, with registers and the stack around its pointer; the
  // parked thread with the pointers the kernel gives and its stack.
  auto threads = md.Threads();
  ASSERT_GE(threads.size(), 2u);
  EXPECT_EQ(threads[0].tid, static_cast<uint32_t>(syscall(SYS_gettid)));
  bool found_parked = false;
  for (const MdThread& t : threads) {
    // Every context is 1232 bytes long, and the stack pointer is read at +152. Only this thread
    // and the parked one are required to have a stack that holds their pointer.
    ASSERT_EQ(t.context_size, 1232u);
    ASSERT_TRUE(md.Fits(t.context_rva, 1232));
    uint64_t rsp = md.U64(t.context_rva + 152);
    if (t.tid == threads[0].tid || t.tid == static_cast<uint32_t>(parked.tid())) {
      EXPECT_GT(t.stack_size, 0u) << t.tid;
      EXPECT_TRUE(md.Fits(t.stack_rva, t.stack_size));
      EXPECT_GE(rsp, t.stack_start);
      EXPECT_LT(rsp, t.stack_start + t.stack_size);
    }
    found_parked = found_parked || t.tid == static_cast<uint32_t>(parked.tid());
  }
  EXPECT_TRUE(found_parked);
  // A live local variable has to fall inside the stack range captured for the dumping thread.
  int local = 42;
  auto addr = reinterpret_cast<uint64_t>(&local);
  ASSERT_GE(addr, threads[0].stack_start);
  ASSERT_LT(addr, threads[0].stack_start + threads[0].stack_size);

  auto [misc, misc_size] = md.Stream(15);
  // The pid is at +8 of this 24-byte record.
  ASSERT_EQ(misc_size, 24u);
  EXPECT_EQ(md.U32(misc + 8), static_cast<uint32_t>(getpid()));

  // The descriptor of the dump itself is among the handles.
  auto [handles, handles_size] = md.Stream(12);
  ASSERT_GE(handles_size, 16u);
  // The stream has a 16-byte header with the count at +8, followed by 32-byte entries. A count of
  // 5 gives 176 bytes. The descriptor number is at +0 and its name offset at +12, and the number
  // was recorded before fd was closed.
  uint32_t count = md.U32(handles + 8);
  ASSERT_EQ(16 + count * 32ull, handles_size);
  bool found_fd = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t d = handles + 16 + 32 * i;
    if (md.U64(d) == static_cast<uint64_t>(fd)) found_fd = md.String(md.U32(d + 12)) == path;
  }
  EXPECT_TRUE(found_fd);

  // This stream holds the memory map as text, so the program's path must appear in it.
  auto [maps, maps_size] = md.Stream(0x47670009);
  EXPECT_NE(std::string(md.Bytes(maps), maps_size).find(SelfPath()), std::string::npos);
  fs::remove(path);
}

namespace {

// A global, because the filter receives only the crash context. It is set before EXPECT_EXIT, so
// the forked child sees it.
std::string g_crash_dump_path;

// Runs inside the crashing child and copies the signal details into a MinidumpCrash. If the file
// cannot be opened it writes nothing, and the parent's Load then fails.
void WriteDumpFilter(const qm::platform::CrashContext& ctx) {
  int fd = open(g_crash_dump_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  qm::platform::MinidumpCrash crash;
  crash.tid = ctx.tid;
  crash.signo = ctx.signo;
  crash.code = ctx.info->si_code;
  crash.address = reinterpret_cast<uint64_t>(ctx.info->si_addr);
  crash.ucontext = ctx.ucontext;
  qm::platform::WriteMinidump(fd, 0x24, &crash);
  close(fd);
}

// noinline keeps the faulting store in this program's own code. The volatile pointer stops the
// null store from being removed.
__attribute__((noinline)) void WriteToAddressZero() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

}  // namespace

TEST(CrashGuardTest, FaultOnAGuardedThreadDumpsAndEndsWithItsCode) {
  // The "fast" style forks straight into the statement, so the child inherits g_crash_dump_path.
  GTEST_FLAG_SET(death_test_style, "fast");
  g_crash_dump_path = TempPath("qm-crash");
  fs::remove(g_crash_dump_path);
  EXPECT_EXIT(
      {
        qm::platform::SetCrashFilter(WriteDumpFilter);
        std::thread worker([] {
          qm::platform::EnterCrashGuard(-1);
          WriteToAddressZero();
        });
        worker.join();
      },
      ::testing::ExitedWithCode(255), "");
  MinidumpReader md;
  ASSERT_TRUE(md.Load(g_crash_dump_path)) << md.error();
  ASSERT_TRUE(md.Has(6));
  auto [exc, size] = md.Stream(6);
  ASSERT_EQ(size, 168u);
  // In the exception record, the tid is at +0, the signal at +8, the fault address at +24 and the
  // context offset at +164.
  EXPECT_EQ(md.U32(exc + 8), 11u);  // SIGSEGV
  EXPECT_EQ(md.U64(exc + 24), 0u);  // at address zero
  auto threads = md.Threads();
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(threads[0].tid, md.U32(exc));
  EXPECT_EQ(md.U32(exc + 164), threads[0].context_rva);
  // The faulting instruction lies in this program's code.
  uint64_t rip = md.U64(threads[0].context_rva + 248);
  bool in_self = false;
  for (const MdModule& m : md.Modules())
    in_self = in_self || (m.name == SelfPath() && rip >= m.base && rip < m.base + m.size);
  EXPECT_TRUE(in_self) << std::hex << rip;
  fs::remove(g_crash_dump_path);

  // The main thread's code.
  EXPECT_EXIT(
      {
        qm::platform::SetCrashFilter(nullptr);
        qm::platform::EnterCrashGuard(-2);
        WriteToAddressZero();
      },
      ::testing::ExitedWithCode(254), "");
}

TEST(CrashGuardTest, AnExceptionLeavingAGuardedThreadIsACrash) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        qm::platform::SetCrashFilter(nullptr);
        std::thread worker([] {
          qm::platform::EnterCrashGuard(-1);
          throw std::runtime_error("not caught");
        });
        worker.join();
      },
      ::testing::ExitedWithCode(255), "");
}

TEST(CrashGuardTest, FaultOnAnUnguardedThreadTakesTheDefaultPath) {
  GTEST_FLAG_SET(death_test_style, "fast");
  g_crash_dump_path = TempPath("qm-unguarded");
  fs::remove(g_crash_dump_path);
  // Any ending passes except a normal exit with 254 (the guard's path on the main thread) or 0.
  EXPECT_EXIT(
      {
        qm::platform::SetCrashFilter(WriteDumpFilter);
        qm::platform::EnterCrashGuard(-2);  // this thread is guarded, the other is not
        std::thread other([] { WriteToAddressZero(); });
        other.join();
      },
      [](int status) { return !(WIFEXITED(status) && (WEXITSTATUS(status) == 254 || WEXITSTATUS(status) == 0)); }, "");
  // The filter did not run, because the faulting thread never entered the guard.
  EXPECT_FALSE(fs::exists(g_crash_dump_path));
}
