// Exports read the record on several workers while a collection replaces it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hardware/client_info.h"
#include "hardware/collector.h"
#include "hardware/exports.h"
#include "hw_test_util.h"

using namespace qm::hw;
using namespace hwtest;

TEST(HardwareThreads, ExportsDuringCollections) {
  GetClientInfo() = ClientInfo{};
  SetGpuAdapterSourceForTest(&FakeGpuSource);
  FakeGpus() = {Gpu(0x8086, 0x46A6, 0, true), Gpu(0x10DE, 0x25A2, 4096)};
  FixtureMachine m("laptop");
  FakeNvidiaSmi smi("echo '4096, 300'");
  ScratchDir cwd;
  CurrentDir in(cwd.path());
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

// A collection waiting for the record's lock goes before readers that come
// after it, so workers that keep calling the exports cannot hold it off.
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
