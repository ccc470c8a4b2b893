// The process and pipe exports. Programs start through posix_spawn with an
// argument vector split from the Windows command-line text; no shell ever
// reads these texts.
#include "natives/exports_processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "natives/cmdline.h"
#include "natives/proc_table.h"
#include "natives/processes.h"
#include "natives/spawn.h"
#include "natives/system_errors.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "runtime/text.h"

using namespace qm::natives;

namespace qm::natives {

namespace {

// The program of a command line without an application name: a path when
// it names folders, else a name looked up in PATH.
void ProgramOfCommandLine(const std::vector<std::string>& argv, SpawnRequest* req) {
  const std::string& first = argv.empty() ? std::string() : argv[0];
  if (first.find_first_of("/\\:") != std::string::npos) {
    req->program = platform::ToSystemPath(platform::cp::Utf8ToGbk(first), true);
  } else {
    req->program = first;
    req->search_path = true;
  }
  req->argv = argv;
}

// Runs, then waits (wait) or hands the child to the reaper. Returns errno.
int Run(SpawnRequest& req, bool wait, int* exit_code) {
  req.new_session = !wait;  // a program nobody waits for may outlive us
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  if (rc != 0) return rc;
  if (wait) {
    int code = WaitChild(pid);
    if (exit_code) *exit_code = code;
  } else {
    ReapLater(pid);
  }
  return 0;
}

// A bare program name ("notepad.exe") that is not in the current folder is
// looked up in PATH, as the shell looks in the system's folders.
std::string FindInPath(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return {};
  const char* path = getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Files the scripts start as programs keep their Windows names; such a file
// without the execute bit fails to start rather than going to the opener.
bool NamedAsProgram(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

// How long a start through the system's opener is watched for its answer:
// an opener that finds no program for the folder or document says so by
// its exit code at once; one still running by then has handed it on.
constexpr int kOpenerAnswerMs = 5000;
// The error of an opener that found no program to open with
// (SE_ERR_NOASSOC).
constexpr int32_t kNoAssociation = 31;

// What the opener said is kept up to this many bytes, its last ones: the
// line that explains a failure comes last.
constexpr size_t kOpenerSaidBytes = 4096;

void KeepTail(std::string* said, const char* bytes, size_t n) {
  said->append(bytes, n);
  if (said->size() > kOpenerSaidBytes) said->erase(0, said->size() - kOpenerSaidBytes);
}

// Reads what the pipe holds now without waiting. True when no writer is
// left (end of output), false when one may still write.
bool ReadWhatIsThere(int fd, std::string* said) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      KeepTail(said, buf, size_t(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// A handler the opener started may keep the pipe as its output long after
// the opener ended. Closing our end would kill it by SIGPIPE on its next
// line, so a thread of its own reads and drops that output until the last
// writer closes it.
void DrainUntilClosed(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  try {
    std::thread([fd] {
      // Blocking now: it returns at the end of output (the tail it keeps is dropped).
      std::string dropped;
      ReadWhatIsThere(fd, &dropped);
      close(fd);
    }).detach();
  } catch (...) {
    close(fd);  // no thread to spare: the handler's later lines are lost
  }
}

// Starts the system's opener without waiting for what it opens: its own
// output goes to the log, not to the launcher's terminal, and its answer
// (exit code) within kOpenerAnswerMs decides. Returns 0, an errno-based
// error, or kNoAssociation.
int32_t RunOpener(SpawnRequest& req) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return WindowsErrorFromErrno(errno);
  // The child's end blocks as a terminal would; only our reads never wait.
  int wflags = fcntl(fds[1], F_GETFL);
  if (wflags >= 0) fcntl(fds[1], F_SETFL, wflags & ~O_NONBLOCK);
  req.stdout_fd = fds[1];
  req.stderr_fd = fds[1];
  req.new_session = true;
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return WindowsErrorFromErrno(rc);
  }
  // Read what it says until it ends or the time is up; a handler it starts
  // may keep the pipe open, so the read never waits beyond the bound.
  std::string said;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenerAnswerMs);
  int code = 0;
  bool ended = false;
  bool closed = false;
  for (;;) {
    if (!closed) closed = ReadWhatIsThere(fds[0], &said);
    if (WaitChildFor(pid, 0, &code)) {
      ended = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    if (closed) {
      // Output closed: the opener ends now.
      ended = WaitChildFor(pid, static_cast<int>(left), &code);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
  // Everything the opener wrote before it ended is in the pipe by now.
  if (!closed) closed = ReadWhatIsThere(fds[0], &said);
  if (closed) {
    close(fds[0]);
  } else {
    DrainUntilClosed(fds[0]);
  }
  if (!ended) {
    ReapLater(pid);
    return 0;
  }
  if (code == 0) return 0;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  size_t cut = said.rfind('\n');
  qm::runtime::LogPrintf("the opener %s found no program for %s (exit code %d): %s", req.program.c_str(),
                         req.argv.size() > 1 ? req.argv[1].c_str() : "", code,
                         (cut == std::string::npos ? said : said.substr(cut + 1)).c_str());
  return kNoAssociation;
}

bool LooksLikeAddress(const std::string& text) {
  size_t colon = text.find("://");
  if (colon != std::string::npos && colon > 1) return true;
  return text.rfind("mailto:", 0) == 0;
}

}  // namespace

void RunCommandSilently(const std::string& cmd) {
  auto argv = SplitCommandLine(platform::cp::GbkToUtf8(cmd));
  if (argv.empty() || argv[0].empty()) return;
  SpawnRequest req;
  ProgramOfCommandLine(argv, &req);
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  req.stdout_fd = fd;
  req.stderr_fd = fd;
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  if (fd >= 0) close(fd);
  if (rc != 0) return;
  int code = 0;
  if (!WaitChildFor(pid, 1000, &code)) ReapLater(pid);
}

std::unique_ptr<CommandPipe> OpenCommandPipe(const std::string& cmd) {
  auto argv = SplitCommandLine(platform::cp::GbkToUtf8(cmd));
  if (argv.empty() || argv[0].empty()) return nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  SpawnRequest req;
  ProgramOfCommandLine(argv, &req);
  req.stdout_fd = fds[1];
  req.stderr_fd = fds[1];
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  close(fds[1]);  // the child holds the only writer now: end of output when it ends
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  return std::unique_ptr<CommandPipe>(new CommandPipe{fds[0], pid});
}

int32_t ReadCommandPipe(CommandPipe& pipe, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(pipe.fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<int32_t>(n) : 0;
  }
}

void CloseCommandPipe(std::unique_ptr<CommandPipe> pipe) {
  close(pipe->fd);
  int code = 0;
  if (!WaitChildFor(pipe->pid, 0, &code)) ReapLater(pipe->pid);
}

namespace {

// The pipes handed to the scripts, by numbers never given out twice: a
// handle we never gave, or one already closed, finds nothing. A pipe closes
// when the table and every read using it have let go of it.
std::mutex g_pipes_lock;
std::map<uintptr_t, std::shared_ptr<CommandPipe>>& Pipes() {
  static auto* pipes = new std::map<uintptr_t, std::shared_ptr<CommandPipe>>;
  return *pipes;
}
uintptr_t g_next_pipe = 0x10000;

}  // namespace

void* KeepCommandPipe(std::unique_ptr<CommandPipe> pipe) {
  if (!pipe) return nullptr;
  std::shared_ptr<CommandPipe> shared(pipe.release(),
                                      [](CommandPipe* p) { CloseCommandPipe(std::unique_ptr<CommandPipe>(p)); });
  std::lock_guard<std::mutex> lock(g_pipes_lock);
  g_next_pipe += 0x10;
  Pipes()[g_next_pipe] = std::move(shared);
  return reinterpret_cast<void*>(g_next_pipe);
}

std::shared_ptr<CommandPipe> FindCommandPipe(void* handle) {
  std::lock_guard<std::mutex> lock(g_pipes_lock);
  auto it = Pipes().find(reinterpret_cast<uintptr_t>(handle));
  return it == Pipes().end() ? nullptr : it->second;
}

bool DropCommandPipe(void* handle) {
  std::shared_ptr<CommandPipe> pipe;
  {
    std::lock_guard<std::mutex> lock(g_pipes_lock);
    auto it = Pipes().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Pipes().end()) return false;
    pipe = std::move(it->second);
    Pipes().erase(it);
  }
  return true;  // closed here, or by the last read still using it
}

}  // namespace qm::natives

namespace qm::natives {

int32_t StartProgram(const std::string& app, const std::string& cmdline, const std::string& curdir, bool wait) {
  SpawnRequest req;
  req.program = platform::ToSystemPath(app, true);
  req.argv = SplitCommandLine(platform::cp::GbkToUtf8(cmdline));
  if (req.argv.empty()) req.argv.push_back(req.program);
  if (req.argv[0].empty()) req.argv[0] = req.program;
  if (!curdir.empty()) req.cwd = platform::ToSystemPath(curdir, true);
  int rc = Run(req, wait, nullptr);
  if (rc == 0) return 0;
  int code = WindowsErrorFromErrno(rc);
  return code != 0 ? code : -1;
}

int32_t ShellExecuteFile(const std::string& app, const std::string& cmdline, const std::string& curdir, bool wait,
                         bool get_exit_code) {
  int exit_code = -1;
  int error_result = 0;
  bool through_opener = false;
  SpawnRequest req;
  const std::string& target = app;
  struct stat st;
  std::string sys;
  if (!qm::natives::LooksLikeAddress(target)) {
    sys = qm::platform::ToSystemPath(app, true);
    if (stat(sys.c_str(), &st) != 0) {
      if (std::string found = qm::natives::FindInPath(qm::platform::cp::GbkToUtf8(app)); !found.empty()) sys = found;
    }
  }
  if (qm::natives::LooksLikeAddress(target)) {
    // Addresses go to the system's opener as they are (UTF-8).
    through_opener = true;
    req.program = DocumentOpener();
    req.search_path = true;
    req.argv = {req.program, qm::platform::cp::GbkToUtf8(target)};
  } else if (stat(sys.c_str(), &st) != 0) {
    error_result = WindowsErrorFromErrno(errno);
  } else if (S_ISREG(st.st_mode) && (access(sys.c_str(), X_OK) == 0 || qm::natives::NamedAsProgram(sys))) {
    // A program: the parameters are its arguments. Every verb runs it.
    req.program = sys;
    req.argv = {sys};
    auto args = SplitArguments(qm::platform::cp::GbkToUtf8(cmdline));
    req.argv.insert(req.argv.end(), args.begin(), args.end());
  } else {
    // Documents and folders open with the system's opener.
    through_opener = true;
    req.program = DocumentOpener();
    req.search_path = true;
    req.argv = {req.program, sys};
  }
  if (error_result == 0 && through_opener && !wait) {
    if (!curdir.empty()) req.cwd = qm::platform::ToSystemPath(curdir, true);
    error_result = qm::natives::RunOpener(req);
  } else if (error_result == 0) {
    if (!curdir.empty()) req.cwd = qm::platform::ToSystemPath(curdir, true);
    int code = 0;
    int rc = qm::natives::Run(req, wait, &code);
    if (rc != 0) {
      error_result = WindowsErrorFromErrno(rc);
    } else if (wait && get_exit_code) {
      exit_code = code;
    }
  }
  if (error_result != 0) qm::runtime::LogPrintf("ShellExecuteExA() returns %d", error_result);
  return get_exit_code ? exit_code : error_result;
}

int32_t CountRunningProcesses(const std::string& file, bool break_on_first, uint32_t& pid) {
  if (file.empty()) return -2;
  bool listed = true;
  auto found = FindProcessesByPath(platform::ToSystemPath(file, true), break_on_first, 1024, &listed);
  if (!listed) return -3;
  if (!found.empty()) pid = static_cast<uint32_t>(found.back());
  return static_cast<int32_t>(found.size());
}

int32_t KillRunningProcess(const std::string& file) {
  uint32_t pid = 0;
  int32_t count = CountRunningProcesses(file, true, pid);
  if (count > 0 && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);  // reads as exit code 9
  return count;
}

}  // namespace qm::natives

int32_t qm_create_process(const char* app, const char* cmdline, const char* curdir, int32_t showCmd, int32_t wait) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!app) {
      qm::runtime::LogInvalidParameter("qm_create_process");
      return -1;
    }
    return qm::natives::StartProgram(app, cmdline ? cmdline : "", curdir ? curdir : "", wait == 1);
  });
}

int32_t qm_shell_execute(const char* op, const char* app, const char* cmdline, const char* curdir, int32_t showCmd,
                         int32_t wait, int32_t getexitcode) {
  // An exception ends the call as ERROR_GEN_FAILURE (31).
  return qm::runtime::ExportBarrier<int32_t>(
      getexitcode == 1 ? -1 : 31,
      [&]() -> int32_t {
        if (!app) {
          qm::runtime::LogInvalidParameter("qm_shell_execute");
          return -1;
        }
        return qm::natives::ShellExecuteFile(app, cmdline ? cmdline : "", curdir ? curdir : "", wait == 1,
                                             getexitcode == 1);
      },
      [] { qm::runtime::LogPrintf("ShellExecuteExA() returns %d", 31); });
}

void qm_ExecCmdSilent(const char* cmd) {
  qm::runtime::ExportBarrier([&] {
    if (!cmd) return;
    qm::natives::RunCommandSilently(cmd);
  });
}

int32_t qm_is_process_running(const char* filenamem, uint32_t* pid, int32_t breakOnFirst) {
  return qm::runtime::ExportBarrier<int32_t>(-3, [&]() -> int32_t {
    if (!filenamem || !pid) {
      qm::runtime::LogInvalidParameter("qm_is_process_running");
      return -1;
    }
    return qm::natives::CountRunningProcesses(filenamem, breakOnFirst != 0, *pid);
  });
}

int32_t qm_kill_process(const char* filename) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!filename) {
      qm::runtime::LogInvalidParameter("qm_kill_process");
      return -1;
    }
    return qm::natives::KillRunningProcess(filename);
  });
}

int32_t qm_get_process_info(uint32_t* memory, uint32_t* privateMemory, int32_t* cpu, int32_t* gdi) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!memory || !privateMemory || !cpu || !gdi) {
      qm::runtime::LogInvalidParameter("qm_get_process_info");
      return -1;
    }
    uint64_t ws = 0, priv = 0;
    if (!ReadOwnMemory(&ws, &priv)) return -1;
    *memory = static_cast<uint32_t>(ws);
    *privateMemory = static_cast<uint32_t>(priv);
    return 0;
  });
}

void* qm_popen(const char* cmd) {
  return qm::runtime::ExportBarrier<void*>(nullptr, [&]() -> void* {
    if (!cmd) return nullptr;
    return qm::natives::KeepCommandPipe(qm::natives::OpenCommandPipe(cmd));
  });
}

int32_t qm_pread(void* handle, char* buff, int32_t size) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (!handle || !buff || size <= 0) return 0;
    const std::shared_ptr<qm::natives::CommandPipe> pipe = qm::natives::FindCommandPipe(handle);
    if (!pipe) return 0;
    return qm::natives::ReadCommandPipe(*pipe, buff, size_t(size));
  });
}

int32_t qm_pclose(void* handle) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    // Only a pipe qm_popen handed out, and only once.
    if (!handle || !qm::natives::DropCommandPipe(handle)) {
      qm::runtime::LogInvalidParameter("qm_pclose");
      return -1;
    }
    return 0;
  });
}

bool qm_CheckIsGameShelfHostExist(void) {
  return qm::runtime::ExportBarrier<bool>(
      false, [&]() -> bool { return qm::runtime::IsProcessRunning(u"GameShelfHost.exe"); });
}
