// A stand-in for the game's client and updater programs (and for a launcher)
// on the message channel. Driven by its command line and by lines on stdin;
// every line it prints is one event, written with a single write.
//
//   qm_channel_peer launcher            the launcher's side: InitMessageChannel,
//                                       launch-again callback and event sink print
//                                       lines; commands on stdin (see RunLauncher)
//   qm_channel_peer client P I MODE     a game client "QMMW_clientpP_iI"
//   qm_channel_peer updater P MODE      a game updater "QMMW_updaterpP"
//   qm_channel_peer sendall TARGET      sends one record of every type to TARGET
//   qm_channel_peer events P            sends the updater event sequence to
//                                       "QMMW_Main" from the endpoint "QMMW_updaterpP"
//
// Modes: echo (answers pings, version requests and the start order), silent
// (its endpoint exists but never answers), account (asks "QMMW_Main" for the
// account and prints the reply or "no-reply"), malformed (sends broken records
// to "QMMW_Main", then a valid log line "after-malformed"), rawaccount (the
// account request written with a plain socket), lines (sends a
// log line and a gather line).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "services/channel/sample_messages.h"
#include "services/channel/updater_events.h"

extern char** environ;

namespace {

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Builds the whole line, newline included, in one buffer and emits it with a single write to fd 1
// instead of stdio. Lines printed from the main thread and from channel callbacks therefore arrive
// whole and are never split by buffering.
void Say(const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so a long message is clamped to the 2046 characters
  // actually stored. For example, a 5000-character message gives 2046 characters with '\n' at
  // index 2046, for 2047 bytes written.
  if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
  line[n++] = '\n';
  ssize_t w = write(1, line, size_t(n));
  (void)w;
}

// Converts a NUL-terminated UTF-16 string to UTF-8. A high surrogate followed by a low one is
// merged first. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
// written as F0 9F 98 80. A surrogate without a partner is encoded on its own as three bytes.
std::string Utf8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) {
    uint32_t c = *s;
    // s[1] is read only while *s is non-zero, so at worst it is the terminator, which fails the
    // range test.
    if (c >= 0xd800 && c <= 0xdbff && s[1] >= 0xdc00 && s[1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[1] - 0xdc00);
      ++s;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Turns each event the channel hands to the launcher's sink into one "event ..." line. Wide texts
// are converted to UTF-8 and the success flag is printed as 1 or 0.
class PrintingSink : public qm::channel::UpdaterEventSink {
 public:
  void OnVersion(int32_t p, int32_t major, int32_t minor, int32_t others, const char16_t* text) override {
    Say("event version %d %d %d %d %s", p, major, minor, others, Utf8(text).c_str());
  }
  void OnUpdaterResponse(int32_t p, bool success) override { Say("event response %d %d", p, success ? 1 : 0); }
  void OnReport(int32_t p, int32_t d, int32_t a, int32_t m, int32_t e, const char16_t* info) override {
    Say("event report %d %d %d %d %d %s", p, d, a, m, e, Utf8(info).c_str());
  }
  void OnUpdaterPong(int32_t p) override { Say("event updater-pong %d", p); }
  void OnClientPong(int32_t p, int32_t i) override { Say("event client-pong %d %d", p, i); }
  void OnLog(int32_t p, const char* text) override { Say("event log %d %s", p, text); }
  void OnGather(int32_t p, const char* text) override { Say("event gather %d %s", p, text); }
};

void OnLaunchAgain() { Say("launch-again"); }

// Path that Spawn runs; main sets it from /proc/self/exe, or from argv[0] when that link cannot be
// read.
std::string g_self_exe;

// Starts this same program with args and answers its pid, or -1. posix_spawn does not search PATH,
// hence the full path in g_self_exe. Stdin becomes /dev/null so the child cannot consume command
// lines meant for the launcher. Stdout is inherited, so the child's lines appear in the launcher's
// output.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(g_self_exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int r = posix_spawn(&pid, g_self_exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// Prints "init N" even when InitMessageChannel fails, then exits with 0 so the test can read the
// result. The sink is installed only after a successful init. Each stdin line is one command.
// Unknown commands are ignored, and missing numbers are read as 0, so "ping-updater" alone pings
// product 0.
int RunLauncher() {
  int r = qm::channel::InitMessageChannel();
  qm::channel::SetLaunchAgainCallback(OnLaunchAgain);
  Say("init %d", r);
  if (r != 0) return 0;
  static PrintingSink sink;
  qm::channel::SetChannelEventSink(&sink);
  // Without this, every spawned peer that exits would stay a zombie, because nothing here calls
  // wait.
  signal(SIGCHLD, SIG_IGN);  // spawned peers are reaped by the system
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "account") {
      std::string a, p;
      in >> a >> p;
      qm::channel::SetChannelAccount(a.c_str(), p.c_str());
      Say("account-set");
    } else if (cmd == "ping-client") {
      int p = 0, i = 0;
      in >> p >> i;
      Say("ping-client %d", qm::channel::PingClient(p, i));
    } else if (cmd == "ping-updater") {
      int p = 0;
      in >> p;
      Say("ping-updater %d", qm::channel::PingUpdater(p));
    } else if (cmd == "version") {
      int p = 0;
      in >> p;
      Say("version %d", qm::channel::RequestUpdaterVersion(p));
    } else if (cmd == "start") {
      int p = 0;
      in >> p;
      Say("start %d", qm::channel::SendStartUpdating(p));
    } else if (cmd == "spawn") {
      std::vector<std::string> args;
      std::string a;
      while (in >> a) args.push_back(a);
      Say("spawned %d", Spawn(args));
    }
  }
  return 0;
}

// Keeps a peer, and so its endpoint, alive until a "quit" line or end of input.
void WaitForStdinEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
  }
}

// Encodes m and sends it under m.type. It answers SendChannelMessage's result, which callers
// print, and RunSendAll and RunEvents count only 0 as success.
int SendMessage(const std::string& self, const std::string& target, const qm::channel::ChannelMessage& m) {
  std::vector<uint8_t> payload = qm::channel::EncodeChannelPayload(m);
  return qm::channel::SendChannelMessage(self, target, static_cast<int32_t>(m.type), payload.data(), payload.size());
}

void SendLines(const std::string& self, int product) {
  qm::channel::ChannelMessage log;
  log.type = qm::channel::ChannelMessageType::Log;
  log.product_id = product;
  log.text = "updating 50%";
  Say("sent-log %d", SendMessage(self, qm::channel::kLauncherWindowName, log));
  qm::channel::ChannelMessage gather;
  gather.type = qm::channel::ChannelMessageType::Gather;
  gather.product_id = product;
  gather.text = "x=1";
  Say("sent-gather %d", SendMessage(self, qm::channel::kLauncherWindowName, gather));
}

// A peer's answers to what the launcher sends.
void Answer(const std::string& self, const qm::channel::ChannelSender& sender, int32_t type, const uint8_t* payload,
            size_t n) {
  qm::channel::ChannelMessage in;
  // An undecodable payload gets a "got-bad" line carrying the raw type, and no answer is sent.
  if (!qm::channel::DecodeChannelPayload(type, payload, n, in)) {
    Say("got-bad %d", type);
    return;
  }
  qm::channel::ChannelMessage out;
  switch (in.type) {
    case qm::channel::ChannelMessageType::Ping:
      // The sender's window name is printed so a test can check which endpoint the launcher
      // reported.
      Say("got ping %d %d %s", in.product_id, in.index, sender.window.c_str());
      out.type = qm::channel::ChannelMessageType::Pong;
      out.product_id = in.product_id;
      out.index = in.index;
      Say("sent-pong %d", SendMessage(self, qm::channel::kLauncherWindowName, out));
      break;
    // The version reply carries the fixed values 1, 2, 3 and "1.2.3", and its send result is not
    // printed.
    case qm::channel::ChannelMessageType::VersionRequest:
      Say("got version-request %d", in.product_id);
      out.type = qm::channel::ChannelMessageType::VersionInfo;
      out.product_id = in.product_id;
      out.major = 1;
      out.minor = 2;
      out.others = 3;
      out.wide_text = u"1.2.3";
      SendMessage(self, qm::channel::kLauncherWindowName, out);
      break;
    // A start order is answered in this order: UpdaterResponse, then Report, then the log and
    // gather lines from SendLines.
    case qm::channel::ChannelMessageType::StartUpdating: {
      Say("got start %d", in.product_id);
      out.type = qm::channel::ChannelMessageType::UpdaterResponse;
      out.product_id = in.product_id;
      SendMessage(self, qm::channel::kLauncherWindowName, out);
      qm::channel::ChannelMessage report;
      report.type = qm::channel::ChannelMessageType::Report;
      report.product_id = in.product_id;
      report.download = 100;
      report.apply = 40;
      report.mini_client = 0;
      report.error_code = 0;
      report.wide_text = u"{\"text\":\"applying \\\"data\\\" \\\\ 40%\"}";
      SendMessage(self, qm::channel::kLauncherWindowName, report);
      SendLines(self, in.product_id);
      break;
    }
    // RunPeer's callback handles AccountReply before calling Answer, so this case only keeps it
    // out of the default branch.
    case qm::channel::ChannelMessageType::AccountReply:
      break;
    default:
      Say("got type %d", type);
      break;
  }
}

// Sends, in order, short records, records with overlong length claims, truncated payloads,
// unterminated texts and pseudo-random bytes. It ends with the valid "after-malformed" log line,
// so a test can see the launcher still reads records after all of them.
void SendMalformed(const std::string& self, int product) {
  auto raw = [&](const std::vector<uint8_t>& rec) {
    qm::channel::SendRawChannelRecord(self, qm::channel::kLauncherWindowName, rec.data(), rec.size());
  };
  // Shorter than the header.
  raw({});
  raw({1, 0, 0});
  raw(std::vector<uint8_t>(11, 0));
  // Header claiming a long payload that is not there, for every type.
  for (int32_t t = 0; t <= 13; ++t) {
    std::vector<uint8_t> rec = qm::channel::BuildChannelRecord(t, nullptr, 0);
    // Overwriting the first two bytes makes the header claim far more payload than the empty
    // record holds.
    rec[0] = 0xff;
    rec[1] = 0xff;
    raw(rec);
  }
  // Payloads one byte short of their fixed fields.
  const std::pair<qm::channel::ChannelMessageType, size_t> shorts[] = {
      {qm::channel::ChannelMessageType::VersionInfo, 15},  {qm::channel::ChannelMessageType::UpdaterResponse, 3},
      {qm::channel::ChannelMessageType::Report, 19},       {qm::channel::ChannelMessageType::Pong, 7},
      {qm::channel::ChannelMessageType::Log, 3},           {qm::channel::ChannelMessageType::Gather, 3},
      {qm::channel::ChannelMessageType::AccountReply, 511}};
  // Each payload is one byte short of its type's fixed fields: for example, Pong gets 7 bytes of
  // 'A' and AccountReply gets 511.
  for (const auto& [t, len] : shorts) {
    std::vector<uint8_t> payload(len, 'A');
    qm::channel::SendChannelMessage(self, qm::channel::kLauncherWindowName, int32_t(t), payload.data(), payload.size());
  }
  // Texts with no terminator inside the payload.
  for (qm::channel::ChannelMessageType t :
       {qm::channel::ChannelMessageType::Log, qm::channel::ChannelMessageType::Gather}) {
    std::vector<uint8_t> payload(64, 'B');
    // The first four bytes hold the product id in host byte order. The remaining 60 bytes are 'B',
    // so no zero byte ends the text.
    std::memcpy(payload.data(), &product, 4);
    qm::channel::SendChannelMessage(self, qm::channel::kLauncherWindowName, int32_t(t), payload.data(), payload.size());
  }
  for (auto [t, fixed] : {std::pair{qm::channel::ChannelMessageType::VersionInfo, 16},
                          std::pair{qm::channel::ChannelMessageType::Report, 20}}) {
    // VersionInfo gets 25 bytes and Report gets 29. The 9-byte tail is odd, leaving half a code
    // unit at the end, and its 'C' bytes never form a zero code unit.
    std::vector<uint8_t> payload(size_t(fixed) + 9, 'C');  // odd tail, no zero code unit
    std::memcpy(payload.data(), &product, 4);
    qm::channel::SendChannelMessage(self, qm::channel::kLauncherWindowName, int32_t(t), payload.data(), payload.size());
  }
  // Garbage bytes.
  uint32_t x = 12345;
  for (int k = 0; k < 8; ++k) {
    std::vector<uint8_t> rec(12 + k * 37);
    for (uint8_t& b : rec) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    raw(rec);
  }
  qm::channel::ChannelMessage log;
  log.type = qm::channel::ChannelMessageType::Log;
  log.product_id = product;
  log.text = "after-malformed";
  Say("sent-final %d", SendMessage(self, qm::channel::kLauncherWindowName, log));
}

// Declared ahead because RunPeer calls RawSend, which is defined below it.
bool RawSend(const std::string& sender, const qm::channel::ChannelMessage& m);

// mu, cv and got_account are shared between this thread and the endpoint's callback, which stores
// an account reply under mu. A silent endpoint gets no callback and so never answers. The function
// returns 1 when the endpoint cannot be created.
int RunPeer(const std::string& self, int product, const std::string& mode) {
  std::mutex mu;
  std::condition_variable cv;
  bool got_account = false;
  std::string account, password;
  int r;
  if (mode == "silent") {
    r = qm::channel::CreateSilentChannelWindow(self);
  } else {
    r = qm::channel::CreateChannelWindow(self, [&](const qm::channel::ChannelSender& sender, const std::string&,
                                                   int32_t type, int32_t, const uint8_t* payload, size_t n) {
      if (type == int32_t(qm::channel::ChannelMessageType::AccountReply)) {
        Say("got account-reply");
        qm::channel::ChannelMessage m;
        // A reply that does not decode still prints "got account-reply" but leaves got_account
        // false, so the wait below ends in "no-reply".
        if (qm::channel::DecodeChannelPayload(type, payload, n, m)) {
          std::lock_guard<std::mutex> lock(mu);
          got_account = true;
          account = m.account;
          password = m.password;
          cv.notify_all();
        }
        return;
      }
      Answer(self, sender, type, payload, n);
    });
  }
  Say("ready %d", r);
  if (r != 0) return 1;
  if (mode == "account" || mode == "rawaccount") {
    qm::channel::ChannelMessage req;
    req.type = qm::channel::ChannelMessageType::AccountRequest;
    if (mode == "account")
      Say("request %d", SendMessage(self, qm::channel::kLauncherWindowName, req));
    else  // past this side's own checks, as a foreign program could
      Say("request-ack %d", RawSend(self, req) ? 1 : 0);
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a reply that arrived before the wait began and spurious wakeups; after
    // 2000 ms without one, "no-reply" is printed.
    if (cv.wait_for(lock, std::chrono::milliseconds(2000), [&] { return got_account; }))
      Say("account [%s] [%s]", account.c_str(), password.c_str());
    else
      Say("no-reply");
    return 0;
  }
  if (mode == "malformed") {
    SendMalformed(self, product);
    return 0;
  }
  if (mode == "lines") {
    SendLines(self, product);
    return 0;
  }
  // The echo and silent modes, and any unrecognised mode, keep the endpoint open until stdin ends.
  WaitForStdinEnd();
  return 0;
}

// Writes one record to "QMMW_Main" with a socket of its own, naming any
// sender, as a foreign program could; true when it was acknowledged.
bool RawSend(const std::string& sender, const qm::channel::ChannelMessage& m) {
  std::string path = qm::channel::ChannelEndpointPath(qm::channel::kLauncherWindowName);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-initialised and at most sun_path minus one byte is copied, so the path always
  // stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  std::vector<uint8_t> payload = qm::channel::EncodeChannelPayload(m);
  std::vector<uint8_t> rec = qm::channel::BuildChannelRecord(int32_t(m.type), payload.data(), payload.size());
  // The frame is a 16-byte header of four 32-bit words in host byte order (magic, sender length,
  // 0, record length), then the sender bytes, then the record. For example, sender
  // "QMMW_updaterp7" (14 bytes) with an n-byte record makes 30 + n bytes.
  uint32_t head[4] = {qm::channel::kChannelFrameMagic, uint32_t(sender.size()), 0, uint32_t(rec.size())};
  std::vector<uint8_t> frame(reinterpret_cast<uint8_t*>(head), reinterpret_cast<uint8_t*>(head) + 16);
  frame.insert(frame.end(), sender.begin(), sender.end());
  frame.insert(frame.end(), rec.begin(), rec.end());
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE here; the send result itself is not
  // checked.
  ssize_t w = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  (void)w;
  pollfd p{fd, POLLIN, 0};
  uint8_t ack = 0;
  // True only if exactly one byte equal to 1 arrives within 5000 ms. A timeout, a closed
  // connection or any other byte gives false.
  bool acked = poll(&p, 1, 5000) > 0 && recv(fd, &ack, 1, 0) == 1 && ack == 1;
  close(fd);
  return acked;
}

int RunIntrude(int product) {
  qm::channel::ChannelMessage log;
  log.type = qm::channel::ChannelMessageType::Log;
  log.product_id = product;
  log.text = "intruder";
  // An empty string is sent as the sender name, so the header's sender length is 0.
  Say("intrude-ack %d", RawSend("", log) ? 1 : 0);
  return 0;
}

// Asks for the account naming another program's endpoint as the sender, then
// sends a log line "after-steal" behind it.
int RunSteal(int product, const std::string& victim) {
  qm::channel::ChannelMessage req;
  req.type = qm::channel::ChannelMessageType::AccountRequest;
  Say("steal-ack %d", RawSend(victim, req) ? 1 : 0);
  qm::channel::ChannelMessage log;
  log.type = qm::channel::ChannelMessageType::Log;
  log.product_id = product;
  log.text = "after-steal";
  // Prints 0 when the log line is acknowledged and 4 otherwise.
  Say("sent-log %d", RawSend("", log) ? 0 : 4);
  return 0;
}

// Sends every sample message from an empty sender name. It prints how many sends failed and exits
// with 1 if any did.
int RunSendAll(const std::string& target) {
  int failures = 0;
  for (const qm::channel::ChannelMessage& m : SampleChannelMessages()) {
    if (SendMessage(std::string(), target, m) != 0) ++failures;
  }
  Say("sent-all %d", failures);
  return failures == 0 ? 0 : 1;
}

// Sends the updater event sequence from an endpoint of its own, as an
// updater does; one line per record with the send result.
int RunEvents(int product) {
  std::string self = qm::channel::UpdaterWindowName(product);
  // The callback ignores everything it receives; the endpoint exists so the records go out under
  // the updater's own name.
  int r = qm::channel::CreateChannelWindow(
      self, [](const qm::channel::ChannelSender&, const std::string&, int32_t, int32_t, const uint8_t*, size_t) {});
  Say("ready %d", r);
  if (r != 0) return 1;
  int failures = 0;
  for (const qm::channel::ChannelMessage& m : UpdaterEventSequence()) {
    int sent = SendMessage(self, qm::channel::kLauncherWindowName, m);
    if (sent != 0) ++failures;
    Say("sent %d %d", int(m.type), sent);
  }
  Say("sent-events %d", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  char buf[4096];
  // readlink does not add a terminator, so only the n bytes it returned are used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  g_self_exe = n > 0 ? std::string(buf, size_t(n)) : argv[0];
  std::vector<std::string> a(argv + 1, argv + argc);
  // Dispatch needs an exact argument count; any other shape falls through to the usage line and
  // exit code 2. std::atoi turns a non-numeric product or index into 0.
  if (a.size() == 1 && a[0] == "launcher") return RunLauncher();
  if (a.size() == 4 && a[0] == "client")
    return RunPeer(qm::channel::ClientWindowName(std::atoi(a[1].c_str()), std::atoi(a[2].c_str())),
                   std::atoi(a[1].c_str()), a[3]);
  if (a.size() == 3 && a[0] == "updater")
    return RunPeer(qm::channel::UpdaterWindowName(std::atoi(a[1].c_str())), std::atoi(a[1].c_str()), a[2]);
  if (a.size() == 1 && a[0] == "folder") {
    Say("folder [%s]", qm::channel::ChannelFolder().c_str());
    return 0;
  }
  if (a.size() == 3 && a[0] == "steal") return RunSteal(std::atoi(a[1].c_str()), a[2]);
  if (a.size() == 2 && a[0] == "intrude") return RunIntrude(std::atoi(a[1].c_str()));
  if (a.size() == 2 && a[0] == "sendall") return RunSendAll(a[1]);
  if (a.size() == 2 && a[0] == "events") return RunEvents(std::atoi(a[1].c_str()));
  std::fprintf(stderr, "usage: qm_channel_peer launcher | client P I MODE | updater P MODE | sendall TARGET\n");
  return 2;
}
