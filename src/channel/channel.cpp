/*
 * Runs the launcher's side of the message channel. It builds the client and updater endpoint
 * names, creates the launcher's own endpoint with DispatchChannelMessage as its dispatcher, and
 * sends requests and pings to a peer only after both endpoints are found. Incoming records are
 * routed by type: LaunchAgain goes to a stored callback, an account request is answered only for
 * launched processes, and updater events are decoded and handed to the stored sink. The
 * credentials and the record of launched processes sit under their own mutexes, because setters
 * and the channel thread use them from different threads.
 */
#include "channel/channel.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/process_table.h"
#include "runtime/log.h"

namespace qm::channel {

namespace {

std::atomic<LaunchAgainCallback> g_launch_again_callback{nullptr};
std::atomic<UpdaterEventSink*> g_updater_event_sink{nullptr};

std::mutex g_account_mutex;
// Fixed-size fields filled only by CopyCut, so each always ends in a NUL.
char g_channel_account[kChannelAccountField] = {};
char g_channel_password[kChannelAccountField] = {};

std::mutex g_launched_mutex;
// Pairs of pid and start time, so a reused pid with a different start time never matches.
std::set<std::pair<int, unsigned long long>> g_launched;
// Session ids of noted children that lead their own session.
std::set<int> g_launched_sessions;

void CopyCut(char (&dst)[kChannelAccountField], const char* src) {
  std::memset(dst, 0, sizeof dst);
  if (!src) return;
  // The field was zeroed first and at most kChannelAccountField - 1 bytes are copied, so the last
  // byte stays NUL; a null source leaves the field empty.
  size_t n = strnlen(src, kChannelAccountField - 1);
  std::memcpy(dst, src, n);
}

int64_t PerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic nanoseconds, sent as the counter of a client ping.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The peer's endpoint (7 when missing) and the launcher's own (8).
int FindPeerAndOwnWindows(const std::string& peer) {
  // The peer is checked first, so when both endpoints are missing the result is the peer's code.
  if (!FindChannelWindow(peer)) return kChannelPeerMissing;
  if (!FindChannelWindow(kLauncherWindowName)) return kChannelOwnMissing;
  return kChannelOk;
}

int SendToPeer(const std::string& peer, const ChannelMessage& m) {
  int r = FindPeerAndOwnWindows(peer);
  if (r != kChannelOk) return r;
  std::vector<uint8_t> payload = EncodeChannelPayload(m);
  return SendChannelMessage(kLauncherWindowName, peer, static_cast<int32_t>(m.type), payload.data(), payload.size());
}

void AnswerAccountRequest(const ChannelSender& sender, const std::string& self) {
  // Only a game program that this launcher started may have the account.
  if (!IsLaunchedProcessOrDescendant(sender.peer.pid)) {
    runtime::LogPrintf("account request from pid %d refused: not a program the launcher started", int(sender.peer.pid));
    return;
  }
  ChannelMessage reply;
  reply.type = ChannelMessageType::AccountReply;
  {
    // Both fields are copied under the lock, so a concurrent SetChannelAccount cannot mix an old
    // account with a new password.
    std::lock_guard<std::mutex> lock(g_account_mutex);
    reply.account = g_channel_account;
    reply.password = g_channel_password;
  }
  std::vector<uint8_t> payload = EncodeChannelPayload(reply);
  // The named reply endpoint must belong to a started program too.
  SendChannelMessage(self, sender.window, static_cast<int32_t>(ChannelMessageType::AccountReply), payload.data(),
                     payload.size(), 1000,
                     [](const PeerCredentials& peer) { return IsLaunchedProcessOrDescendant(peer.pid); });
  // Zeroes the encoded credentials once the send has returned.
  std::fill(payload.begin(), payload.end(), 0);
}

}  // namespace

std::string ClientWindowName(int32_t product_id, int32_t index) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "p%d_i%d", product_id, index);
  // ClientWindowName(3, 1) gives "QMMW_clientp3_i1"; UpdaterWindowName(3) gives "QMMW_updaterp3".
  return std::string("QMMW_") + "client" + suffix;
}

std::string UpdaterWindowName(int32_t product_id) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "p%d", product_id);
  return std::string("QMMW_") + "updater" + suffix;
}

int InitMessageChannel() {
  const std::string name = kLauncherWindowName;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  int r = CreateChannelWindow(name, DispatchChannelMessage);
  // Retries every 200 ms while the name stays taken, about twenty tries before 4000 ms pass,
  // printing the elapsed time on each try.
  while (r == kChannelExists && elapsed_ms() <= 4000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r = CreateChannelWindow(name, DispatchChannelMessage);
    std::printf("waiting and checking!!!%llu\n", elapsed_ms());
    std::fflush(stdout);
  }
  // Still taken and reachable: the owner is sent LaunchAgain with an empty sender name and no
  // payload, and kChannelExists is returned.
  if (r == kChannelExists && FindChannelWindow(name)) {
    SendChannelMessage(std::string(), name, static_cast<int32_t>(ChannelMessageType::LaunchAgain), nullptr, 0);
  }
  return r;
}

void SetLaunchAgainCallback(LaunchAgainCallback callback) { g_launch_again_callback.store(callback); }

void SetChannelEventSink(UpdaterEventSink* sink) { g_updater_event_sink.store(sink); }

void SetChannelAccount(const char* account, const char* password) {
  std::lock_guard<std::mutex> lock(g_account_mutex);
  CopyCut(g_channel_account, account);
  CopyCut(g_channel_password, password);
}

int RequestUpdaterVersion(int32_t product_id) {
  ChannelMessage m;
  m.type = ChannelMessageType::VersionRequest;
  m.product_id = product_id;
  return SendToPeer(UpdaterWindowName(product_id), m);
}

int SendStartUpdating(int32_t product_id) {
  ChannelMessage m;
  m.type = ChannelMessageType::StartUpdating;
  m.product_id = product_id;
  return SendToPeer(UpdaterWindowName(product_id), m);
}

int PingClient(int32_t product_id, int32_t index) {
  ChannelMessage m;
  m.type = ChannelMessageType::Ping;
  m.product_id = product_id;
  m.index = index;
  m.counter = PerformanceCounter();
  int r = SendToPeer(ClientWindowName(product_id, index), m);
  // Any send failure other than a missing endpoint still reports 0.
  return (r == kChannelPeerMissing || r == kChannelOwnMissing) ? r : kChannelOk;
}

int PingUpdater(int32_t product_id) {
  ChannelMessage m;
  m.type = ChannelMessageType::Ping;
  m.product_id = product_id;
  // Index -1 marks an updater ping; the dispatcher routes a Pong with index -1 to OnUpdaterPong.
  m.index = -1;
  m.counter = 0;
  return SendToPeer(UpdaterWindowName(product_id), m);
}

void DispatchChannelMessage(const ChannelSender& sender, const std::string& self, int32_t type, int32_t reserved,
                            const uint8_t* payload, size_t n) {
  // LaunchAgain and AccountRequest are handled without decoding; the six event types fall through
  // to decoding, and any other type is ignored.
  switch (static_cast<ChannelMessageType>(type)) {
    case ChannelMessageType::LaunchAgain:
      if (LaunchAgainCallback cb = g_launch_again_callback.load()) cb();
      return;
    case ChannelMessageType::AccountRequest:
      AnswerAccountRequest(sender, self);
      return;
    case ChannelMessageType::VersionInfo:
    case ChannelMessageType::UpdaterResponse:
    case ChannelMessageType::Report:
    case ChannelMessageType::Pong:
    case ChannelMessageType::Log:
    case ChannelMessageType::Gather:
      break;
    default:
      return;
  }
  // Without a sink, events are dropped before their payload is decoded.
  UpdaterEventSink* sink = g_updater_event_sink.load();
  if (!sink) return;
  ChannelMessage m;
  if (!DecodeChannelPayload(type, payload, n, m)) return;
  switch (m.type) {
    case ChannelMessageType::VersionInfo:
      sink->OnVersion(m.product_id, m.major, m.minor, m.others, m.wide_text.c_str());
      break;
    case ChannelMessageType::UpdaterResponse:
      // Always reported as success; the decoded record carries no outcome here.
      sink->OnUpdaterResponse(m.product_id, true);
      break;
    case ChannelMessageType::Report:
      sink->OnReport(m.product_id, m.download, m.apply, m.mini_client, m.error_code, m.wide_text.c_str());
      break;
    case ChannelMessageType::Pong:
      if (m.index == -1)
        sink->OnUpdaterPong(m.product_id);
      else
        sink->OnClientPong(m.product_id, m.index);
      break;
    case ChannelMessageType::Log:
      sink->OnLog(m.product_id, m.text.c_str());
      break;
    case ChannelMessageType::Gather:
      sink->OnGather(m.product_id, m.text.c_str());
      break;
    default:
      break;
  }
}

// The outputs are left untouched when the process cannot be read.
bool ReadProcessParent(int pid, int* parent, unsigned long long* start_time) {
  platform::ProcessStat ps;
  if (!platform::ReadProcessStat(pid, ps)) return false;
  *parent = ps.parent;
  *start_time = ps.start_time;
  return true;
}

void NoteLaunchedProcess(int pid) {
  platform::ProcessStat ps;
  if (!platform::ReadProcessStat(pid, ps)) return;
  std::lock_guard<std::mutex> lock(g_launched_mutex);
  // The start time is stored with the pid so a later process reusing the pid is not taken for this
  // one.
  g_launched.emplace(pid, ps.start_time);
  // A program started in a session of its own: every process of that session
  // descends from it, even after its starter has gone. The kernel keeps a
  // session id from being reused while any member lives.
  if (ps.session == pid) g_launched_sessions.insert(pid);
}

bool IsLaunchedProcessOrDescendant(int pid) {
  const int self = getpid();
  // The launcher's own pid and non-positive pids are refused.
  if (pid <= 0 || pid == self) return false;
  int cur = pid;
  // Walks up at most 64 parents and stops at pid 1. A process counts as launched if the walk
  // reaches this process, a noted pid with a matching start time, or a noted session. For example,
  // pid 500 whose parent 400 was noted passes on the second step. A process that vanishes during
  // the walk makes it return false.
  for (int depth = 0; depth < 64 && cur > 1; ++depth) {
    if (cur == self) return true;
    platform::ProcessStat ps;
    if (!platform::ReadProcessStat(cur, ps)) return false;
    {
      std::lock_guard<std::mutex> lock(g_launched_mutex);
      if (g_launched.count({cur, ps.start_time}) || g_launched_sessions.count(ps.session)) return true;
    }
    cur = ps.parent;
  }
  return false;
}

}  // namespace qm::channel
