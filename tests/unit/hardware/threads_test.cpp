// Exports read the record on several workers while a collection replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "hardware/adapters.h"
#include "hardware/client_info.h"
#include "hardware/collector.h"
#include "hardware/exports_hardware.h"
#include "hw_test_util.h"

using namespace qm::hardware;
using namespace hwtest;

TEST(HardwareThreads, ExportsDuringCollections) {
  GetClientInfo() = ClientInfo{};
  LaptopCollection laptop;
  GetHardwareInformation();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      char buf[1024];
      while (!stop.load()) {
        const char* d = qm_get_gpu_description();
        if (std::strcmp(d, "NVIDIA GeForce RTX 3050 Mobile") != 0) bad.fetch_add(1);
        if (qm_get_client_info(buf, sizeof buf) != 1) bad.fetch_add(1);
        if (qm_calc_performance(0x10DE, 0x25A2, 4096, 17179869184LL) != 4) bad.fetch_add(1);
        (void)qm_is_support_rt();
        (void)qm_get_physical_memory();
      }
    });
  }
  for (int i = 0; i < 3; ++i) qm_do_get_client_info();
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

// A collection waiting for the record's lock (to copy the record, or to put
// its result in place) goes before readers that come after it, so workers that keep calling the exports cannot hold it
// off.
TEST(HardwareThreads, WaitingCollectionGoesBeforeNewReaders) {
  ClientInfoMutex& m = ClientInfoLock();
  m.lock_shared();  // a reader inside
  std::atomic<bool> writer_started{false}, writer_done{false};
  std::thread writer([&] {
    writer_started.store(true);
    m.lock();
    writer_done.store(true);
    m.unlock();
  });
  while (!writer_started.load()) std::this_thread::yield();
  // Once the writer waits, a new reader is refused; until then it may get in.
  bool refused = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    if (m.try_lock_shared()) {
      m.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "new readers kept getting in ahead of a waiting writer";
  EXPECT_FALSE(writer_done.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_done.load());
}

namespace {

// Polls `done` until it holds or `limit` passes.
template <typename F>
bool WaitFor(F done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// While a collection waits for a hanging "nvidia-smi", the exports answer
// from the previous record at once; the collection's result replaces it when
// the tool ends.
TEST(HardwareThreads, ExportsDoNotWaitForARunningCollection) {
  namespace fs = std::filesystem;
  GetClientInfo() = ClientInfo{};
  SetGpuAdapterSourceForTest(&FakeGpuSource);
  FakeGpus() = {Gpu(0x8086, 0x46A6, 0, true), Gpu(0x10DE, 0x25A2, 4096)};
  FixtureMachine m("laptop");
  TempDir cwd;
  CurrentDir in(cwd.dir());
  {
    FakeNvidiaSmi smi("echo '4096, 300'");
    GetHardwareInformation();
  }
  ASSERT_EQ(qm_get_display_memory(), 4096);

  // The tool holds until the test releases it (and gives up on its own after
  // a minute); its time limit is longer, so only the release ends it.
  TempDir gate;
  const std::string started = (gate.dir() / "started").string();
  const std::string release = (gate.dir() / "release").string();
  FakeNvidiaSmi smi(": > '" + started + "'; i=0; while [ ! -e '" + release +
                    "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo '2048, 100'");
  SetNvidiaSmiTimeout(120000);

  std::atomic<bool> collected{false};
  std::thread collection([&] {
    qm_do_get_client_info();
    collected.store(true);
  });
  bool tool_running = WaitFor([&] { return fs::exists(started); }, std::chrono::seconds(30));

  std::atomic<bool> answered{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    char buf[1024];
    if (std::strcmp(qm_get_gpu_description(), "NVIDIA GeForce RTX 3050 Mobile") != 0) bad.fetch_add(1);
    if (qm_get_display_memory() != 4096) bad.fetch_add(1);
    if (qm_get_client_info(buf, sizeof buf) != 1) bad.fetch_add(1);
    if (qm_get_physical_memory() <= 0) bad.fetch_add(1);
    int32_t major = 0, minor = 0, build = 0;
    qm_get_os_version(&major, &minor, &build);
    if (major != 10 || build != 19045) bad.fetch_add(1);
    if (qm_calc_performance(0x10DE, 0x25A2, 4096, 17179869184LL) != 4) bad.fetch_add(1);
    (void)qm_is_support_rt();
    qm_check_meshshader();
    (void)qm_IsSupportMeshShader();
    (void)qm_getRarIrPerf();
    answered.store(true);
  });
  // Generous bound: an export that waited for the collection would wait for
  // the release below, which comes only after this.
  bool prompt = WaitFor([&] { return answered.load(); }, std::chrono::seconds(20));
  bool still_collecting = !collected.load();

  { std::ofstream(release).put('\n'); }
  reader.join();
  collection.join();

  EXPECT_TRUE(tool_running) << "the fake nvidia-smi never ran";
  EXPECT_TRUE(prompt) << "the exports waited for the running collection";
  EXPECT_TRUE(still_collecting);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(qm_get_display_memory(), 2048);  // the held collection's result
  EXPECT_STREQ(qm_get_gpu_description(), "NVIDIA GeForce RTX 3050 Mobile");

  SetNvidiaSmiTimeout(5000);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

// The start-up collection runs beside the rest of start-up, but no export
// reads the record before it has been filled: readers wait for it (here
// while it waits for a held "nvidia-smi"), then see its result.
TEST(HardwareThreads, ExportsWaitForTheStartupCollection) {
  namespace fs = std::filesystem;
  GetClientInfo() = ClientInfo{};
  SetGpuAdapterSourceForTest(&FakeGpuSource);
  FakeGpus() = {Gpu(0x8086, 0x46A6, 0, true), Gpu(0x10DE, 0x25A2, 4096)};
  FixtureMachine m("laptop");
  TempDir cwd;
  CurrentDir in(cwd.dir());
  TempDir gate;
  const std::string started = (gate.dir() / "started").string();
  const std::string release = (gate.dir() / "release").string();
  FakeNvidiaSmi smi(": > '" + started + "'; i=0; while [ ! -e '" + release +
                    "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo '2048, 100'");
  SetNvidiaSmiTimeout(120000);

  StartHardwareInformation();
  bool tool_running = WaitFor([&] { return fs::exists(started); }, std::chrono::seconds(30));
  std::atomic<int32_t> memory{-1};
  std::thread reader([&] { memory.store(qm_get_display_memory()); });
  bool answered_early = WaitFor([&] { return memory.load() != -1; }, std::chrono::seconds(1));
  { std::ofstream(release).put('\n'); }
  reader.join();
  WaitStartupCollection();

  EXPECT_TRUE(tool_running) << "the fake nvidia-smi never ran";
  EXPECT_FALSE(answered_early) << "an export read the record before the start-up collection filled it";
  EXPECT_EQ(memory.load(), 2048);
  EXPECT_STREQ(qm_get_gpu_description(), "NVIDIA GeForce RTX 3050 Mobile");

  SetNvidiaSmiTimeout(5000);
  SetGpuAdapterSourceForTest(nullptr);
  FakeGpus().clear();
  GetClientInfo() = ClientInfo{};
}

// The start-up collection's graphics probe waits while it is held (the start
// page loading) and goes once released; a reader of the record does not wait
// for the release: the probe goes at once for it.
TEST(HardwareThreads, StartupProbeWaitsForTheReleaseOrAReader) {
  namespace fs = std::filesystem;
  enum class Ends { kRelease, kReader };
  for (Ends ends : {Ends::kRelease, Ends::kReader}) {
    SCOPED_TRACE(ends == Ends::kRelease ? "released" : "a reader");
    GetClientInfo() = ClientInfo{};
    FixtureMachine m("laptop");
    TempDir cwd;
    CurrentDir in(cwd.dir());
    TempDir dir;
    const fs::path probe = dir.dir() / "probe";
    const fs::path ran = dir.dir() / "ran";
    WriteFile(probe, "#!/bin/sh\n: > '" + ran.string() + "'\n");
    fs::permissions(probe, fs::perms::owner_all);
    SetGpuProbeProgramPath(probe.string());

    HoldStartupProbe(60000);
    StartHardwareInformation();
    EXPECT_FALSE(WaitFor([&] { return fs::exists(ran); }, std::chrono::seconds(1))) << "the probe went while held";
    std::thread reader;
    if (ends == Ends::kRelease)
      ReleaseStartupProbe();
    else
      reader = std::thread([] { qm_get_display_memory(); });
    EXPECT_TRUE(WaitFor([&] { return fs::exists(ran); }, std::chrono::seconds(30))) << "the probe never went";
    if (reader.joinable()) reader.join();
    WaitStartupCollection();
    SetGpuProbeProgramPath("");
  }
  GetClientInfo() = ClientInfo{};
}
