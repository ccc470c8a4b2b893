// Script-error queue and script locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scripthost/exports_scripthost.h"
#include "scripthost/script_errors.h"

namespace qm::scripthost {
namespace {

// The queue is process-wide and never shrinks: each test uses its own titles
// and drains everything first, so order checks see only their own entries.
void DrainAll() {
  std::string t, d;
  while (ScriptErrorQueue::Drain(&t, &d)) {
  }
}

TEST(ScriptErrorQueue, RepeatsCountAndKeepFirstDetail) {
  DrainAll();
  qm_add_script_error("errq.a", "x");
  qm_add_script_error("errq.a", "y");
  ScriptErrorEntry e;
  ASSERT_TRUE(ScriptErrorQueue::Find("errq.a", &e));
  EXPECT_EQ(e.count, 2);
  EXPECT_EQ(e.detail, "x");

  char info[256], detail[2048];
  ASSERT_TRUE(qm_drain_script_error(info, sizeof info, detail, sizeof detail));
  EXPECT_STREQ(info, "errq.a");
  EXPECT_STREQ(detail, "x");
  std::memcpy(info, "keep", 5);
  EXPECT_FALSE(qm_drain_script_error(info, sizeof info, detail, sizeof detail));
  EXPECT_STREQ(info, "keep");  // untouched when nothing is left

  // A drained title that recurs keeps counting but is not handed out again.
  qm_add_script_error("errq.a", "z");
  ASSERT_TRUE(ScriptErrorQueue::Find("errq.a", &e));
  EXPECT_EQ(e.count, 3);
  EXPECT_FALSE(qm_drain_script_error(info, sizeof info, detail, sizeof detail));
}

TEST(ScriptErrorQueue, DrainsInByteOrderAndCutsToBuffers) {
  DrainAll();
  qm_add_script_error("errq.order.b", "second");
  qm_add_script_error("errq.order.a", "first detail");
  char info[4], detail[6];
  ASSERT_TRUE(qm_drain_script_error(info, sizeof info, detail, sizeof detail));
  EXPECT_STREQ(info, "err");
  EXPECT_STREQ(detail, "first");
  char info2[64], detail2[64];
  ASSERT_TRUE(qm_drain_script_error(info2, sizeof info2, detail2, sizeof detail2));
  EXPECT_STREQ(info2, "errq.order.b");
  EXPECT_FALSE(qm_drain_script_error(info2, sizeof info2, detail2, sizeof detail2));
}

TEST(ScriptErrorQueue, NullAndEmptyBuffersAreRefused) {
  qm_add_script_error(nullptr, "d");
  qm_add_script_error("errq.null", nullptr);
  ScriptErrorEntry e;
  EXPECT_FALSE(ScriptErrorQueue::Find("errq.null", &e));
  char b[8];
  EXPECT_FALSE(qm_drain_script_error(nullptr, 8, b, 8));
  EXPECT_FALSE(qm_drain_script_error(b, 0, b, 8));
}

TEST(ScriptErrorQueue, AddsFromManyThreadsAllCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) qm_add_script_error("errq.threads", "d");
    });
  for (auto& t : threads) t.join();
  ScriptErrorEntry e;
  ASSERT_TRUE(ScriptErrorQueue::Find("errq.threads", &e));
  EXPECT_EQ(e.count, 1600);
}

TEST(ScriptLocks, ExcludeOtherThreadsAndNestOnOneThread) {
  CreateScriptLocks();
  int shared = 0;  // guarded by script lock 3 only
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        qm_enter_cs(3);
        qm_enter_cs(3);  // recursive on the same thread
        int v = shared;
        std::this_thread::yield();
        shared = v + 1;
        qm_leave_cs(3);
        qm_leave_cs(3);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 3000);
}

TEST(ScriptLocks, BadIndexesAndUnheldLocksChangeNothing) {
  qm_enter_cs(16);
  qm_leave_cs(-1);
  qm_leave_cs(5);  // not held by this thread: refused, the lock stays usable
  std::atomic<bool> entered{false};
  std::thread other([&] {
    qm_enter_cs(5);
    entered = true;
    qm_leave_cs(5);
  });
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
}  // namespace qm::scripthost
