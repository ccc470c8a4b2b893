// The worker set: start-up, posting, replies, broadcasts, errors and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/export.h"
#include "recording_callback.h"
#include "runtime/gather.h"
#include "runtime/hooks.h"
#include "scripthost/script_errors.h"
#include "scripthost/thread_set.h"
#include "unit/common/gbk_json.h"

using qm::scripthost::g_thread_set;

// Reached by the scripts of these tests through ffi.C.
namespace {
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
}  // namespace

// The worker index that log lines carry on the calling thread.
QM_EXPORT int32_t qmtest_current_index(void) { return qm::runtime::CurrentWorkerIndex(); }

// Blocks the calling worker until the test opens the gate (bounded).
QM_EXPORT void qmtest_wait_gate(void) {
  std::unique_lock<std::mutex> g(g_gate_lock);
  g_gate_cv.wait_for(g, std::chrono::seconds(20), [] { return g_gate_open; });
}

// Start-up scripts report their start and end: how many ran at once at
// most, and the order in which they began.
namespace {
std::mutex g_startup_lock;
int g_startup_running = 0;
int g_startup_most = 0;
int g_startup_done = 0;
std::vector<std::pair<int, int>> g_startup_began;  // index, start-up scripts finished before it began
}  // namespace

QM_EXPORT void qmtest_startup_enter(int32_t index) {
  std::lock_guard<std::mutex> g(g_startup_lock);
  g_startup_most = std::max(g_startup_most, ++g_startup_running);
  g_startup_began.emplace_back(index, g_startup_done);
}

QM_EXPORT void qmtest_startup_leave(void) {
  std::lock_guard<std::mutex> g(g_startup_lock);
  --g_startup_running;
  ++g_startup_done;
}

namespace qm::scripthost {
namespace {

using testing::Answer;
using testing::Eventually;
using testing::Fail;
using testing::kClosed;
using testing::kOkReply;
using testing::Ok;
using testing::Recording;

constexpr char kTestCdefs[] =
    "ffi = require('ffi') ffi.cdef[[ int32_t qmtest_current_index(void); "
    "void qmtest_wait_gate(void); void qm_add_script_error(const char*, const char*); ]] ";

void SetGate(bool open) {
  {
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_open = open;
  }
  g_gate_cv.notify_all();
}

// A set of `count` workers whose start-up script is `init`.
class WorkerSetTest : public ::testing::Test {
 protected:
  void Start(const std::string& init, int32_t count = kWorkerCount) {
    SetScriptLoader([init](const std::string& path, std::string* bytes) {
      if (path != "ui/lua/init.lua") return false;
      *bytes = init;
      return true;
    });
    set_ = std::make_unique<ThreadSet>();
    g_thread_set = set_.get();
    set_->Init(count);
  }
  void TearDown() override {
    SetGate(true);
    g_thread_set = nullptr;
    set_.reset();
    SetScriptLoader(nullptr);
    ResetShutdownForTesting();
  }
  int32_t Post(int32_t index, QueryCallback* cb, const std::string& code, bool listening = false,
               bool internal = false) {
    return set_->Post(index, cb, listening, internal, code.c_str(), 0);
  }
  std::unique_ptr<ThreadSet> set_;
};

TEST_F(WorkerSetTest, InitWaitsForEveryWorkersStartupScript) {
  static int run = 0;
  std::string tag = "init ran " + std::to_string(++run) + " ";
  // Later workers take longer; each records its index as the scripts see it
  // and the index that the log would show during start-up.
  Start(std::string(kTestCdefs) +
        "local t = os.clock() while os.clock() - t < 0.01 * cef.CURRENT_THREAD do end "
        "ffi.C.qm_add_script_error('" +
        tag +
        "' .. cef.CURRENT_THREAD .. ' ' .. "
        "ffi.C.qmtest_current_index(), 'd')");
  for (int i = 0; i < kWorkerCount; ++i) {
    ScriptErrorEntry e;
    EXPECT_TRUE(ScriptErrorQueue::Find(tag + std::to_string(i) + " -1", &e)) << i;
  }
  EXPECT_EQ(set_->CurrentThreadIndex(), -1);  // the test thread is no worker
  EXPECT_EQ(runtime::CurrentWorkerIndex(), -1);
  // After Init, each worker knows its index.
  for (int i = 0; i < kWorkerCount; ++i) {
    Recording cb;
    ASSERT_EQ(Post(i, cb.get(), std::string(kTestCdefs) + "cef.Callback(tostring(ffi.C.qmtest_current_index()))"), 0);
    ASSERT_TRUE(cb->WaitFor(3));
    EXPECT_EQ(cb->answers()[0], Ok(std::u16string(1, u'0' + i)));
  }
}

// However many processors there are, only so many workers run their
// start-up scripts at once, in index order, and every worker gets its turn.
TEST_F(WorkerSetTest, StartupScriptsRunAtMostTheStartupConcurrencyAtOnceInIndexOrder) {
  for (int32_t concurrency : {1, 2, 3}) {
    {
      std::lock_guard<std::mutex> g(g_startup_lock);
      g_startup_running = g_startup_most = g_startup_done = 0;
      g_startup_began.clear();
    }
    SetScriptLoader([](const std::string&, std::string* bytes) {
      *bytes =
          "local ffi = require('ffi') ffi.cdef[[ void qmtest_startup_enter(int32_t); "
          "void qmtest_startup_leave(void); ]] ffi.C.qmtest_startup_enter(cef.CURRENT_THREAD) "
          "local t = os.clock() while os.clock() - t < 0.01 do end ffi.C.qmtest_startup_leave()";
      return true;
    });
    ThreadSet set;
    set.SetStartupConcurrency(concurrency);
    set.Init(kWorkerCount);
    EXPECT_TRUE(set.initialised());
    std::lock_guard<std::mutex> g(g_startup_lock);
    EXPECT_GE(g_startup_most, 1);
    EXPECT_LE(g_startup_most, concurrency) << "at once";
    ASSERT_EQ(g_startup_began.size(), static_cast<size_t>(kWorkerCount));
    // Worker i begins only once i - concurrency + 1 have finished: with one
    // at a time, strictly in index order.
    for (const auto& [index, finished_before] : g_startup_began) {
      EXPECT_GE(finished_before, index - concurrency + 1) << "worker " << index << ", " << concurrency << " at once";
    }
    Recording cb;
    ASSERT_EQ(set.Post(kWorkerCount - 1, cb.get(), false, false, "cef.Callback('served')", 0), 0);
    ASSERT_TRUE(cb->WaitFor(3));
    EXPECT_EQ(cb->answers()[0], Ok(u"served"));
  }
}

// A worker that needs the waiting thread (a message box on the GUI thread)
// gets it: Init keeps running the pump until every worker is ready.
TEST_F(WorkerSetTest, InitKeepsThePumpRunningWhileItWaits) {
  SetGate(false);
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes = std::string(kTestCdefs) + "ffi.C.qmtest_wait_gate()";
    return true;
  });
  ThreadSet set;
  int pumped = 0;
  set.Init(kWorkerCount, [&] {
    if (++pumped == 3) SetGate(true);  // the "GUI thread" answers the worker
  });
  EXPECT_GE(pumped, 3);
  EXPECT_TRUE(set.initialised());
}

// Start returns while the start-up scripts still run: posts are taken at
// once and each runs after its worker's start-up script, with the worker's
// index in its log lines.
TEST_F(WorkerSetTest, StartTakesPostsThatRunAfterTheStartupScript) {
  SetGate(false);
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes = std::string(kTestCdefs) + "ffi.C.qmtest_wait_gate() started = 'yes'";
    return true;
  });
  set_ = std::make_unique<ThreadSet>();
  g_thread_set = set_.get();
  set_->Start(kWorkerCount);
  EXPECT_TRUE(set_->accepting());
  EXPECT_FALSE(set_->initialised());
  std::vector<Recording> cbs(kWorkerCount);
  for (int i = 0; i < kWorkerCount; ++i) {
    ASSERT_EQ(Post(i, cbs[i].get(),
                   std::string(kTestCdefs) + "cef.Callback(tostring(started) .. ' ' .. ffi.C.qmtest_current_index())"),
              0);
  }
  EXPECT_EQ(Post(kWorkerCount, nullptr, "local a = 1", false, true), 1);
  SetGate(true);
  for (int i = 0; i < kWorkerCount; ++i) {
    ASSERT_TRUE(cbs[i]->WaitFor(3)) << i;
    EXPECT_EQ(cbs[i]->answers()[0], Ok(u"yes " + std::u16string(1, u'0' + i)));
  }
  EXPECT_TRUE(set_->initialised());
}

TEST_F(WorkerSetTest, OrdinaryTaskGetsItsAnswersThenTheRunReplyThenTheEnd) {
  Start("");
  Recording cb;
  ASSERT_EQ(Post(MAIN_THREAD, cb.get(), "cef.Callback('a') cef.Callback('b')"), 0);
  ASSERT_TRUE(cb->WaitFor(4));
  EXPECT_EQ(cb->answers(), (std::vector<Answer>{Ok(u"a"), Ok(u"b"), Ok(kOkReply), Fail(0, kClosed)}));
  EXPECT_TRUE(Eventually([&] { return cb->refs() == 0; }));
}

TEST_F(WorkerSetTest, FailingTaskRepliesWithErrorQueuesItAndGoesOn) {
  Start("");
  ScriptErrorEntry before;
  int32_t count_before = ScriptErrorQueue::Find("call snippets 512", &before) ? before.count : 0;

  Recording cb;
  ASSERT_EQ(Post(PATCH_THREAD, cb.get(), "local x = 1\nerror('bad \"thing\"')"), 0);
  ASSERT_TRUE(cb->WaitFor(2));
  std::vector<Answer> a = cb->answers();
  ASSERT_EQ(a.size(), 2u);
  const std::u16string prefix =
      u"{\"error\":1,\"msg\":\"[string \\\"call snippets\\\"]:2: bad \\\"thing\\\"\\nstack traceback:";
  EXPECT_EQ(a[0].text.rfind(prefix, 0), 0u);
  EXPECT_EQ(a[0].text.substr(a[0].text.size() - 2), u"\"}");
  for (char16_t c : a[0].text) EXPECT_GE(c, 0x20) << "raw control character in the reply";
  EXPECT_EQ(a[1], Fail(0, kClosed));

  ScriptErrorEntry after;
  ASSERT_TRUE(ScriptErrorQueue::Find("call snippets 512", &after));
  EXPECT_EQ(after.count, count_before + 1);

  // The worker still serves the next task.
  Recording next;
  ASSERT_EQ(Post(PATCH_THREAD, next.get(), "cef.Callback('alive')"), 0);
  ASSERT_TRUE(next->WaitFor(3));
  EXPECT_EQ(next->answers()[0], Ok(u"alive"));
}

// The run reply of a Lua error whose text holds characters with the GBK trail
// byte 0x5C, and a lone lead byte before a quote, parses (as the page parses
// it) to the same text.
TEST_F(WorkerSetTest, ErrorReplyKeepsGbkCharactersWhole) {
  Start("");
  std::vector<qm::test::GbkCharacter> trail = qm::test::TrailBackslashCharacters();
  ASSERT_GT(trail.size(), 100u);
  std::string code = "error(\"", want;
  for (size_t i = 0; i < 60; ++i) {
    for (unsigned char b : trail[i].gbk) code.append("\\").append(std::to_string(b));
    code += "\\\"";
    want += trail[i].utf8 + "\"";
  }
  code += "\\129\\\"x\", 0)";
  want += "?\"x\n";
  Recording cb;
  ASSERT_EQ(Post(MAIN_THREAD, cb.get(), code), 0);
  ASSERT_TRUE(cb->WaitFor(2));
  std::vector<Answer> a = cb->answers();
  ASSERT_EQ(a.size(), 2u);
  nlohmann::json reply = qm::test::ParseUtf16Json(a[0].text);
  EXPECT_EQ(reply["error"], 1);
  std::string msg = reply["msg"].get<std::string>();
  EXPECT_EQ(msg.substr(0, want.size()), want);
  EXPECT_EQ(a[1], Fail(0, kClosed));
}

TEST(TaskErrorDetail, NewlinesBecomeBlanksAndCodeIsCutAt200Bytes) {
  EXPECT_EQ(TaskErrorDetail("a\nb", "err"), "calling a b\nerr");
  std::string detail = TaskErrorDetail(std::string(300, 'x'), "err");
  EXPECT_EQ(detail, "calling " + std::string(192, 'x') + "\nerr");
}

TEST(RunReply, EscapesEveryControlAndQuoteCharacter) {
  EXPECT_EQ(MakeRunReply(0, "run lua code successfully"), "{\"error\":0,\"msg\":\"run lua code successfully\"}");
  EXPECT_EQ(MakeRunReply(1, std::string("q\"b\\n\n\t\x01", 8)), "{\"error\":1,\"msg\":\"q\\\"b\\\\n\\n\\t\\u0001\"}");
  std::string worst(511, '\x01');
  EXPECT_EQ(MakeRunReply(1, worst).size(), 18u + 511u * 6 + 2u);
}

TEST_F(WorkerSetTest, ListeningQueryCarriesBroadcastsUntilReplaced) {
  Start("");
  Recording nobody;
  set_->Broadcast(u"dropped");  // no listening query yet

  Recording l1, l2, other;
  ASSERT_EQ(Post(CALLBACK_THREAD, l1.get(), "x = 1", true), 0);
  ASSERT_TRUE(l1->WaitFor(1));
  set_->Broadcast(u"ev1");
  EXPECT_EQ(l1->answers(), (std::vector<Answer>{Ok(kOkReply), Ok(u"ev1")}));

  // A second listening query ends the first and takes its place.
  ASSERT_EQ(Post(CALLBACK_THREAD, l2.get(), "x = 2", true), 0);
  ASSERT_TRUE(l2->WaitFor(1));
  EXPECT_EQ(l1->answers().back(), Fail(0, u"old broadcast cancelled"));
  EXPECT_TRUE(Eventually([&] { return l1->refs() == 0; }));
  set_->Broadcast(u"ev2");
  EXPECT_EQ(l1->count(), 3u);

  // An internal task on worker 4 answers the listening query its run reply.
  ASSERT_EQ(Post(CALLBACK_THREAD, nullptr, "x = 3", false, true), 0);
  ASSERT_TRUE(l2->WaitFor(3));
  EXPECT_EQ(l2->answers(), (std::vector<Answer>{Ok(kOkReply), Ok(u"ev2"), Ok(kOkReply)}));

  // An ordinary query on worker 4 displaces the listening query without
  // ending it; afterwards broadcasts are dropped.
  ASSERT_EQ(Post(CALLBACK_THREAD, other.get(), "x = 4"), 0);
  ASSERT_TRUE(other->WaitFor(2));
  EXPECT_EQ(other->answers(), (std::vector<Answer>{Ok(kOkReply), Fail(0, kClosed)}));
  set_->Broadcast(u"ev3");
  EXPECT_EQ(l2->count(), 3u);
  EXPECT_FALSE(l2->ended());
  EXPECT_TRUE(Eventually([&] { return l2->refs() == 0 && other->refs() == 0; }));
}

TEST_F(WorkerSetTest, PostsAreRefusedBeforeInitAndOutsideTheWorkers) {
  ThreadSet fresh;
  EXPECT_EQ(fresh.Post(0, nullptr, false, true, "x=1", 0), 1);
  EXPECT_EQ(fresh.CurrentThreadIndex(), -1);
  EXPECT_FALSE(fresh.WaitReady(0));

  Start("", 3);
  Recording cb;
  EXPECT_EQ(Post(-1, cb.get(), "x=1"), 1);
  EXPECT_EQ(Post(3, cb.get(), "x=1"), 1);
  EXPECT_EQ(cb->refs(), 0);
  EXPECT_TRUE(set_->WaitReady(2));
  EXPECT_TRUE(set_->WaitReady(7));
  // Fewer than five workers: broadcasts do nothing.
  set_->Broadcast(u"ev");

  // The code is copied: the caller's text may go at once; an explicit
  // length takes only that many bytes.
  auto text = std::make_unique<std::string>("cef.Callback('copied')");
  ASSERT_EQ(set_->Post(1, cb.get(), false, false, text->c_str(), 0), 0);
  text.reset();
  const char partial[] = "cef.Callback('part') error('not part of the task')";
  Recording cb2;
  ASSERT_EQ(set_->Post(1, cb2.get(), false, false, partial, 20), 0);
  ASSERT_TRUE(cb->WaitFor(3));
  ASSERT_TRUE(cb2->WaitFor(3));
  EXPECT_EQ(cb->answers()[0], Ok(u"copied"));
  EXPECT_EQ(cb2->answers(), (std::vector<Answer>{Ok(u"part"), Ok(kOkReply), Fail(0, kClosed)}));
}

TEST_F(WorkerSetTest, TasksOfOneWorkerRunInPostingOrder) {
  Start("seen = {}");
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Post(EXEC_THREAD, nullptr, "seen[#seen + 1] = " + std::to_string(i), false, true), 0);
  }
  Recording cb;
  ASSERT_EQ(Post(EXEC_THREAD, cb.get(), "cef.Callback(table.concat(seen, ','))"), 0);
  ASSERT_TRUE(cb->WaitFor(1));
  std::u16string expected;
  for (int i = 0; i < 40; ++i) {
    if (i) expected += u",";
    for (char c : std::to_string(i)) expected += static_cast<char16_t>(c);
  }
  EXPECT_EQ(cb->answers()[0], Ok(expected));
}

// Several threads post to one worker in bursts with pauses between them, so
// the worker keeps going from running to watching its queue to parked and
// back: every task runs once, each poster's tasks in its posting order.
TEST_F(WorkerSetTest, BurstsFromSeveralPostersKeepEachPostersOrder) {
  Start("seen = {}");
  constexpr int kPosters = 4, kPerPoster = 150;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        set_->Post(PATCH_THREAD, nullptr, false, true, ("seen[#seen + 1] = " + std::to_string(p * 1000 + i)).c_str(),
                   0);
        if (i % 10 == p) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
      }
    });
  for (auto& t : posters) t.join();
  Recording cb;
  ASSERT_EQ(Post(PATCH_THREAD, cb.get(),
                 "local out = {} for i, v in ipairs(seen) do out[i] = tostring(v) end "
                 "cef.Callback(table.concat(out, ','))"),
            0);
  ASSERT_TRUE(cb->WaitFor(1));
  const std::u16string answer = cb->answers()[0].text;
  std::string text(answer.begin(), answer.end());
  std::vector<int> next(kPosters, 0);
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    int v = std::stoi(text.substr(pos, comma - pos));
    ASSERT_TRUE(v >= 0 && v / 1000 < kPosters) << text;
    ASSERT_EQ(v % 1000, next[v / 1000]) << "poster " << v / 1000;
    ++next[v / 1000];
    ++count;
    pos = comma + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kPosters * kPerPoster));
}

// Threads of this process (the workers are among them while they run).
size_t ThreadCount() {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// StopThreadSet alone ends idle workers: it reaches a worker that has just
// finished a task (still watching its queue or going to park) as well as one
// parked for a while. Each round's set is kept until its threads are gone.
TEST_F(WorkerSetTest, StopEndsIdleWorkersWithoutATeardown) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Start("n = 0", 2);
    const size_t running = ThreadCount();
    Recording cb;
    ASSERT_EQ(Post(MAIN_THREAD, cb.get(), "n = n + 1"), 0);
    ASSERT_TRUE(cb->WaitFor(2));
    if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StopThreadSet();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() + 2 <= running; }));
    set_.reset();
    ResetShutdownForTesting();
  }
}

TEST_F(WorkerSetTest, StartupScriptFailuresLeaveTheWorkerServing) {
  struct Case {
    bool found;
    const char* init;
  };
  for (Case c : {Case{false, ""}, Case{true, ""}, Case{true, "error('init broke')"}, Case{true, "this is not lua"}}) {
    SetScriptLoader([c](const std::string&, std::string* bytes) {
      *bytes = c.init;
      return c.found;
    });
    ThreadSet set;
    set.Init(2);
    Recording cb;
    ASSERT_EQ(set.Post(1, cb.get(), false, false, "cef.Callback(tostring(cef.CURRENT_THREAD))", 0), 0);
    ASSERT_TRUE(cb->WaitFor(3));
    EXPECT_EQ(cb->answers()[0], Ok(u"1"));
  }
}

TEST_F(WorkerSetTest, StopLetsTheRunningTaskFinishAndDropsTheQueue) {
  Start(kTestCdefs);
  SetGate(false);
  Recording running, queued;
  ASSERT_EQ(Post(MAIN_THREAD, running.get(),
                 "cef.Callback('started') ffi.C.qmtest_wait_gate() "
                 "cef.Callback('after stop')"),
            0);
  ASSERT_TRUE(running->WaitFor(1));
  ASSERT_EQ(Post(MAIN_THREAD, queued.get(), "cef.Callback('never')"), 0);

  EXPECT_TRUE(runtime::HasGatherPoster());
  StopThreadSet();
  EXPECT_EQ(g_thread_set.load(), nullptr);
  EXPECT_TRUE(g_shutting_down.load());
  EXPECT_EQ(runtime::CurrentWorkerIndex(), -2);
  EXPECT_FALSE(runtime::HasGatherPoster());
  // Posting through a kept pointer still queues, but nothing runs any more.
  Recording late;
  EXPECT_EQ(Post(MAIN_THREAD, late.get(), "cef.Callback('late')"), 0);
  SetGate(true);

  // The running task ends with its run reply and the closing failure; its
  // own answers after the stop are silent.
  ASSERT_TRUE(running->WaitFor(3));
  EXPECT_EQ(running->answers(), (std::vector<Answer>{Ok(u"started"), Ok(kOkReply), Fail(0, kClosed)}));
  set_.reset();  // joins the workers (tests only)
  EXPECT_EQ(queued->count(), 0u);
  EXPECT_EQ(late->count(), 0u);
  EXPECT_EQ(queued->refs(), 0);
  EXPECT_EQ(running->refs(), 0);
}

std::mutex g_log_lock;
std::vector<std::string> g_log;
void TapLog(const char* line) {
  std::lock_guard<std::mutex> g(g_log_lock);
  g_log.emplace_back(line);
}
std::vector<std::string> TakeLog() {
  std::lock_guard<std::mutex> g(g_log_lock);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

TEST_F(WorkerSetTest, DumpShowsEachWorkersLastTenTasks) {
  Start(kTestCdefs);
  Recording done;
  for (int i = 0; i < 12; ++i) ASSERT_EQ(Post(EXEC_THREAD, nullptr, "h = " + std::to_string(i), false, true), 0);
  ASSERT_EQ(Post(EXEC_THREAD, done.get(), "h = 'last'"), 0);
  ASSERT_TRUE(done->WaitFor(2));
  SetGate(false);
  Recording blocked;
  ASSERT_EQ(Post(MAIN_THREAD, blocked.get(), "cef.Callback('in') ffi.C.qmtest_wait_gate()"), 0);
  ASSERT_TRUE(blocked->WaitFor(1));

  std::vector<std::string> expected = {"ThreadSet::Dump()", "********thread index 0 (executing)******",
                                       "cef.Callback('in') ffi.C.qmtest_wait_gate()",
                                       "------thread index 1 (idle)---------", "------thread index 2 (idle)---------"};
  for (int i = 3; i < 12; ++i) expected.push_back("h = " + std::to_string(i));
  expected.push_back("h = 'last'");
  for (int i = 3; i < kWorkerCount; ++i)
    expected.push_back("------thread index " + std::to_string(i) + " (idle)---------");
  expected.push_back("ThreadSet::Dump() done");

  // Worker 2 trims its history just after its last answers: dump until the
  // trim is seen (bounded).
  std::vector<std::string> log;
  EXPECT_TRUE(Eventually([&] {
    TakeLog();
    runtime::SetLogObserverForTesting(TapLog);
    set_->Dump();
    runtime::SetLogObserverForTesting(nullptr);
    log = TakeLog();
    return log == expected;
  }));
  SetGate(true);
  EXPECT_EQ(log, expected);
}

TEST_F(WorkerSetTest, NativeGatherLinesGoToTheGatherWorker) {
  Start("util = { GatherPlain = function(s) gathered = (gathered or '') .. s .. ';' end }");
  runtime::GatherPrintf("crash=%d", 1);
  runtime::GatherPrintf("odd]=====]text");
  // Texts that end in the start of a closing bracket: with the bracket that
  // follows they must not close the string early.
  runtime::GatherPrintf("tail]=====");
  runtime::GatherPrintf("both]=====]x]======");
  Recording cb;
  ASSERT_EQ(Post(GATHER_THREAD, cb.get(), "cef.Callback(gathered)"), 0);
  ASSERT_TRUE(cb->WaitFor(1));
  EXPECT_EQ(cb->answers()[0], Ok(u"crash=1;odd]=====]text;tail]=====;both]=====]x]======;"));
}

// Lines handed over while the workers still run their start-up scripts
// wait in the gather worker's queue and are taken after its init.lua.
TEST_F(WorkerSetTest, NativeGatherLinesDuringStartUpReachTheGatherWorker) {
  SetGate(false);
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes =
        std::string(kTestCdefs) +
        "ffi.C.qmtest_wait_gate() util = { GatherPlain = function(s) gathered = (gathered or '') .. s .. ';' end }";
    return true;
  });
  set_ = std::make_unique<ThreadSet>();
  g_thread_set = set_.get();
  set_->Start(kWorkerCount);
  ASSERT_FALSE(set_->initialised());
  runtime::GatherPrintf("early=%d", 1);
  SetGate(true);
  ASSERT_TRUE(Eventually([&] { return set_->initialised(); }));
  runtime::GatherPrintf("late=%d", 1);
  Recording cb;
  ASSERT_EQ(Post(GATHER_THREAD, cb.get(), "cef.Callback(gathered)"), 0);
  ASSERT_TRUE(cb->WaitFor(1));
  EXPECT_EQ(cb->answers()[0], Ok(u"early=1;late=1;"));
}

// The stop box is for a start-up script that was not found; one that was
// found empty runs as it is (a table of loader answers).
TEST_F(WorkerSetTest, InitFailedBoxOnlyWhenNoStartupScriptWasFound) {
  static std::atomic<int> boxes{0};
  static std::string text;
  runtime::SetMessageBoxHook([](const char* t, const char* title, unsigned) {
    if (++boxes == 1) text = std::string(t) + "|" + title;
    return 1;
  });
  struct Case {
    bool found;
    int boxes;
  };
  for (const Case c : {Case{true, 0}, Case{false, 2}}) {
    SCOPED_TRACE(c.found);
    boxes = 0;
    SetScriptLoader([c](const std::string&, std::string* bytes) {
      bytes->clear();
      return c.found;
    });
    set_ = std::make_unique<ThreadSet>();
    g_thread_set = set_.get();
    set_->Init(2);
    EXPECT_EQ(boxes.load(), c.boxes);
    g_thread_set = nullptr;
    set_.reset();
  }
  runtime::SetMessageBoxHook(nullptr);
  EXPECT_EQ(text,
            "\xb3\xf5\xca\xbc\xbb\xaf"
            "lua"
            "\xca\xa7\xb0\xdc|error");  // "初始化lua失败" in GBK
}

TEST_F(WorkerSetTest, QueryTaskWithoutCallbackIsLoggedAndStillRuns) {
  Start("");
  TakeLog();
  runtime::SetLogObserverForTesting(TapLog);
  ASSERT_EQ(Post(GATHER_THREAD, nullptr, "ran = true"), 0);
  runtime::SetLogObserverForTesting(nullptr);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"callback is null"});
  Recording cb;
  ASSERT_EQ(Post(GATHER_THREAD, cb.get(), "cef.Callback(tostring(ran))"), 0);
  ASSERT_TRUE(cb->WaitFor(1));
  EXPECT_EQ(cb->answers()[0], Ok(u"true"));
}

// Broadcasts from two threads while worker 4 keeps replacing its listening
// query, and posts from many threads: no answer after a query's end, every
// reference returned, every task run.
TEST_F(WorkerSetTest, ConcurrentBroadcastsPostsAndListenerReplacement) {
  Start("count = 0");
  constexpr int kListeners = 20;
  std::vector<std::unique_ptr<Recording>> listeners;
  for (int i = 0; i < kListeners; ++i) listeners.push_back(std::make_unique<Recording>());

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!done) set_->Broadcast(u"event");
    });
  constexpr int kPosters = 6, kPerPoster = 30;
  std::vector<std::unique_ptr<Recording>> queries;
  for (int i = 0; i < kPosters * kPerPoster; ++i) queries.push_back(std::make_unique<Recording>());
  for (int p = 0; p < kPosters; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        int worker = (p + i) % kWorkerCount;
        if (worker == CALLBACK_THREAD) worker = MAIN_THREAD;
        set_->Post(worker, (*queries[p * kPerPoster + i]).get(), false, false, "count = count + 1", 0);
      }
    });
  for (auto& l : listeners) {
    EXPECT_EQ(Post(CALLBACK_THREAD, (*l).get(), "x = 1", true), 0);
    EXPECT_TRUE((*l)->WaitFor(1));
  }
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  threads[1].join();

  for (auto& q : queries) ASSERT_TRUE((*q)->WaitFor(2));
  for (int i = 0; i < kListeners; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE((*listeners[i])->answered_after_end());
    EXPECT_EQ((*listeners[i])->ended(), i + 1 < kListeners);
  }
  EXPECT_TRUE(Eventually([&] {
    for (int i = 0; i + 1 < kListeners; ++i)
      if ((*listeners[i])->refs() != 0) return false;
    for (auto& q : queries)
      if ((*q)->refs() != 0) return false;
    return true;
  }));
}

}  // namespace
}  // namespace qm::scripthost
