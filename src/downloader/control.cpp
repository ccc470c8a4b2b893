/*
 * Keeps one record per product id for a spawned core process, its loopback line channel, its
 * replies so far and the status derived from them. StartCore makes the record and launches;
 * QueryCore reaps the child, takes up a pending connection, sends the status commands, reads back
 * "[tag] key = value" lines into the replies map and applies them to the status it returns. Pause
 * and Stop quit the process, but only Stop drops the record. Every public function holds g_p2p_mu
 * for its whole run, including a quit's wait of about two seconds.
 */
#include "downloader/control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "downloader/exports_downloader.h"
#include "downloader/line_channel.h"
#include "downloader/protocol.h"
#include "net/routing.h"
#include "platform/child_signals.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/text.h"

// Handed to CoreEnvironment so each core inherits the launcher's environment apart from the
// entries set per launch.
extern "C" char** environ;  // the C library's

namespace qm::downloader {
namespace {

namespace proto = protocol;

// What the core last reported of its download.
struct CoreReport {
  // Filled only by Apply from the stored replies; reset to these defaults at each launch.
  float DownloadBandWidth = 0, UploadBandWidth = 0, PercentageDownloaded = 0, Percentage = 0, VerifyPercentage = 0;
  int64_t IncompleteByte = 0, TotalByte = 0;
  int32_t P2PState = 0;
  // Set by Apply from the error reply and the free space; QueryDownloaderStatus may clear a
  // disk-full before Apply runs.
  P2PErrorKind ErrorKind = kP2PErrorNone;
  int32_t ErrorCode = 0;
  std::string FileName, ErrorFile;
};

// One core: the program started for a product, its line and its last report.
struct CoreProcess {
  // Also rewritten in place by DownloaderArguments, which trims the path's trailing backslashes.
  R2UVadirodConfig config;
  CoreReport status;
  // Cleared once a real file name arrives; until then each query also asks for the first file's
  // name.
  bool file_name_wanted = true;
  std::unique_ptr<LoopbackTcpChannel> channel;
  // The latest value per key across queries, cleared only at a launch, so a key the core does not
  // answer again keeps its old value and Apply applies it again.
  std::map<std::string, std::string> replies;
  // 0 when no child is known; Reap and QuitDownloaderCore set it back to 0 once the child is
  // waited for.
  pid_t pid = 0;
  // The last limits asked for; sent each time a core connects.
  std::optional<int32_t> dbl, ubl;
};

std::mutex g_p2p_mu;  // the core map, every core record and the listen address
std::map<int32_t, std::unique_ptr<CoreProcess>> g_cores;
std::string g_p2p_listen_address = "127.0.0.1";

// Logs and returns null both for an id never started and for a slot StopCore left empty.
CoreProcess* Find(int32_t id) {
  auto it = g_cores.find(id);
  if (it == g_cores.end() || !it->second) {
    runtime::LogPrintf("can't find r2uvadirod shell for %d", id);
    return nullptr;
  }
  return it->second.get();
}

// 16 random bytes as 32 lowercase hex digits; empty when getrandom returns fewer, which makes the
// launch fail.
std::string Token() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != sizeof b) return {};
  std::string t;
  char h[3];
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    t += h;
  }
  return t;
}

// Does not block: the pid is cleared only when this child has already exited and been collected.
void Reap(CoreProcess& s) {
  if (s.pid > 0 && ::waitpid(s.pid, nullptr, WNOHANG) == s.pid) s.pid = 0;
}

// Lines are dropped while the core has not connected; the limits are sent again by TakeUpCore once
// it does.
void Send(CoreProcess& s, const std::string& line) {
  if (s.channel && s.channel->connected()) s.channel->WriteLine(line);
}

void SendLimits(CoreProcess& s) {
  if (s.dbl) Send(s, proto::Command(proto::kCommandSet, proto::kDownloadLimitItem, std::to_string(*s.dbl)));
  if (s.ubl) Send(s, proto::Command(proto::kCommandSet, proto::kUploadLimitItem, std::to_string(*s.ubl)));
}

// Takes up the core's connection; the limits asked for so far follow it.
void TakeUpCore(CoreProcess& s) {
  // Returns when already connected, so the limits go out once per connection, when Poll first
  // reports it.
  if (!s.channel || s.channel->connected()) return;
  if (s.channel->Poll()) SendLimits(s);
}

// The quit line is sent before the channel is dropped, then the child gets 21 checks 100 ms apart
// (budget 2000 down to 0), about 2.1 s, before SIGKILL and a blocking wait.
void QuitDownloaderCore(CoreProcess& s) {
  Send(s, proto::Command(proto::kCommandQuit));
  // Without a channel the process is neither waited for nor killed.
  if (!s.channel) return;
  s.channel.reset();
  if (s.pid <= 0) return;
  for (int budget = 2000; budget >= 0; budget -= 100) {
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
      s.pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = 0;
}

// The code is errno or posix_spawn's return value; the message is converted to GBK before logging.
void LogLaunchFailure(int code) {
  runtime::LogPrintf("%s%d", platform::cp::Utf8ToGbk("启动下载器内核进程失败, 错误码: ").c_str(), code);
}

void LaunchDownloaderCore(CoreProcess& s) {
  if (s.pid > 0 || s.channel) QuitDownloaderCore(s);  // never two cores on one folder
  s.status = CoreReport{};
  s.status.FileName.clear();
  std::vector<std::string> args = DownloaderArguments(&s.config);
  s.replies.clear();
  std::string token = Token();
  // The channel is made before the spawn because its port must go into the core's arguments.
  s.channel = std::make_unique<LoopbackTcpChannel>(g_p2p_listen_address, token);
  if (token.empty() || !s.channel->Open()) {
    LogLaunchFailure(errno);
    return;
  }
  // The port follows the list DownloaderArguments built.
  args.push_back(proto::kArgInteractivePort);
  args.push_back(std::to_string(s.channel->port()));
  std::string program = platform::ToSystemPath(s.config.program);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env =
      CoreEnvironment(environ, token, g_p2p_listen_address, net::ServiceAddress(), net::ServiceCaFile());
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The core's stdin is /dev/null, and every descriptor from 3 up is closed in the child, so it
  // inherits none of the launcher's open files or sockets.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  platform::SetChildSignals(&attr);
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno; on failure pid stays 0 while
  // the channel stays open.
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    LogLaunchFailure(rc);
    return;
  }
  s.pid = pid;
}

// Free bytes for the caller on the install folder's volume; nullopt when
// they cannot be read.
std::optional<int64_t> FreeBytes(const std::string& path) {
  // Blocks free to unprivileged callers times the fragment size, e.g. 1,000,000 × 4096 =
  // 4,096,000,000 bytes.
  struct statvfs v;
  if (::statvfs(platform::ToSystemPath(path).c_str(), &v) != 0) return std::nullopt;
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// Any parse exception (no digits, out of range) gives 0; a leading number is taken, so "12ab"
// gives 12, and int32 goes through stol and a cast.
template <typename T>
T Number(const std::string& v) {
  try {
    if constexpr (std::is_same_v<T, float>)
      return std::stof(v);
    else if constexpr (std::is_same_v<T, int64_t>)
      return std::stoll(v);
    else
      return static_cast<int32_t>(std::stol(v));
  } catch (...) {
    return T{};
  }
}

// Walks the replies in key order; unknown keys are ignored and the no-file-name value keeps the
// old name.
void Apply(CoreProcess& s) {
  CoreReport& st = s.status;
  for (const auto& [k, v] : s.replies) {
    if (k == proto::kKeyState)
      st.P2PState = Number<int32_t>(v);
    else if (k == proto::kKeyErrorCode)
      st.ErrorCode = Number<int32_t>(v);
    else if (k == proto::kKeyDownloadBandWidth)
      st.DownloadBandWidth = Number<float>(v);
    else if (k == proto::kKeyUploadBandWidth)
      st.UploadBandWidth = Number<float>(v);
    else if (k == proto::kKeyVerifyPercentage)
      st.VerifyPercentage = Number<float>(v);
    else if (k == proto::kKeyPercentage)
      st.Percentage = Number<float>(v);
    else if (k == proto::kKeyPercentageDownloaded)
      st.PercentageDownloaded = Number<float>(v);
    else if (k == proto::kKeyTotalByte)
      st.TotalByte = Number<int64_t>(v);
    else if (k == proto::kKeyIncompleteByte)
      st.IncompleteByte = Number<int64_t>(v);
    else if (k == proto::kKeyFileName) {
      if (v != proto::kNoFileName) {
        st.FileName = v;
        s.file_name_wanted = false;
      }
    } else if (k == proto::kKeyErrorFile)
      st.ErrorFile = v;
  }
  // The error kind after the numbers, so IncompleteByte is this query's.
  auto it = s.replies.find(proto::kKeyError);
  if (it != s.replies.end()) {
    const std::string& v = it->second;
    if (v == proto::kErrorWriteFile) {
      auto free = FreeBytes(s.config.path);
      // Disk full only when the free space was read and is below the bytes still to download, e.g.
      // 500 MB free against 2 GB incomplete; unreadable space gives a plain write error. Error
      // strings not listed below leave the kind as it was.
      st.ErrorKind = free && *free < st.IncompleteByte ? kP2PErrorDiskFull : kP2PErrorWrite;
    } else if (v == proto::kErrorOpenFile)
      st.ErrorKind = kP2PErrorOpen;
    else if (v == proto::kErrorSetFileSize)
      st.ErrorKind = kP2PErrorSetSize;
    else if (v == proto::kErrorReadSeed)
      st.ErrorKind = kP2PErrorSeedRead;
    else if (v == proto::kErrorDownloadTorrent)
      st.ErrorKind = kP2PErrorTorrentDownload;
    else if (v == proto::kErrorDownloadSeed)
      st.ErrorKind = kP2PErrorSeedDownload;
  }
}

// Asks the core for its status and takes in whatever it has answered so
// far (the answers to this query's own commands may come at the next one).
void QueryDownloaderStatus(CoreProcess& s) {
  Reap(s);
  CoreReport& st = s.status;
  // A disk-full clears once the free space reaches the incomplete bytes or cannot be read; Apply
  // then recomputes the kind from any stored error reply.
  if (st.ErrorKind == kP2PErrorDiskFull) {
    auto free = FreeBytes(s.config.path);
    if (!free || *free >= st.IncompleteByte) st.ErrorKind = kP2PErrorNone;
  }
  TakeUpCore(s);
  Send(s, proto::Command(proto::kCommandStat));
  Send(s, proto::Command(proto::kCommandGet, proto::kTotalByteItem));
  if (s.file_name_wanted) Send(s, proto::Command(proto::kCommandGet, proto::kFileNameItem, proto::kFirstFile));
  std::string line;
  // Drains the lines available now; the tag in brackets is ignored and lines without brackets or
  // '=' are skipped, so "[x] k = v" stores "v" under "k".
  while (s.channel && s.channel->ReadLine(line)) {
    size_t lb = line.find('['), rb = line.find(']');
    if (lb == std::string::npos || rb == std::string::npos) continue;
    std::string rest = runtime::Trim(line.substr(rb + 1));
    size_t eq = rest.find('=');
    if (eq == std::string::npos) continue;
    s.replies[runtime::Trim(rest.substr(0, eq))] = runtime::Trim(rest.substr(eq + 1));
  }
  Apply(s);
}

}  // namespace

// An inherited entry is dropped only when its name equals one of the four exactly, checked as the
// name followed by '=', so NAME_X=... survives while NAME=... is replaced.
std::vector<std::string> CoreEnvironment(char** inherited, const std::string& token, const std::string& control_addr,
                                         const std::string& service_hosts, const std::string& service_ca_file) {
  static const char* const kOwn[] = {proto::kEnvToken, proto::kEnvControlAddr, proto::kEnvServiceHosts,
                                     proto::kEnvServiceCaFile};
  auto entry = [](const char* name, const std::string& value) { return std::string(name) + "=" + value; };
  std::vector<std::string> env;
  for (char** e = inherited; e && *e; ++e) {
    bool own = false;
    for (const char* k : kOwn) own = own || (std::strncmp(*e, k, std::strlen(k)) == 0 && (*e)[std::strlen(k)] == '=');
    if (!own) env.push_back(*e);
  }
  env.push_back(entry(proto::kEnvToken, token));
  env.push_back(entry(proto::kEnvControlAddr, control_addr));
  if (!service_hosts.empty()) env.push_back(entry(proto::kEnvServiceHosts, service_hosts));
  if (!service_ca_file.empty()) env.push_back(entry(proto::kEnvServiceCaFile, service_ca_file));
  return env;
}

// Splits the torrent address at its last '/': "a/b/c.torrent" gives the web address "a/b" and the
// torrent "c.torrent".
std::vector<std::string> DownloaderArguments(R2UVadirodConfig* config) {
  const std::string& torrent = config->torrent;
  size_t slash = torrent.rfind('/');
  if (slash == std::string::npos) return {};
  std::string& path = config->path;
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // The install folder exactly as the launcher names it: the core writes,
  // repairs and deletes under it, so a folder that differs only in case (the
  // player's own) is never taken for it.
  std::vector<std::string> args = {proto::kArgDir,
                                   platform::ToSystemPath(path),
                                   proto::kArgHttpUrl,
                                   torrent.substr(0, slash),
                                   proto::kArgTorrent,
                                   torrent.substr(slash + 1),
                                   proto::kArgMode,
                                   config->mode,
                                   proto::kArgHttpThread,
                                   std::to_string(config->HttpThread),
                                   proto::kArgUploadThread,
                                   std::to_string(config->P2PUploadThread),
                                   proto::kArgUploadListSize,
                                   std::to_string(config->P2PUploadListSize),
                                   proto::kArgDownloadLimit,
                                   std::to_string(config->DownloadLimit),
                                   proto::kArgUploadLimit,
                                   std::to_string(config->UploadLimit)};
  // A bare flag with no value, added only when set.
  if (config->DeleteDownloadInfo) args.push_back(proto::kArgDeleteDownloadInfo);
  return args;
}

pid_t DownloaderPidForTest(int32_t id) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  auto it = g_cores.find(id);
  return it == g_cores.end() || !it->second ? 0 : it->second->pid;
}

// operator[] creates the slot, so a slot StopCore emptied is reused; true is returned even when
// the launch fails, leaving a record with pid 0.
bool StartCore(int32_t product_id, const std::string& program, const std::string& torrent, const std::string& path,
               const std::string& mode, int32_t download_limit, int32_t upload_limit) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  auto& slot = g_cores[product_id];
  if (slot) {
    runtime::LogPrintf("error, the r2uvadirod shell is existing!");
    return false;
  }
  slot = std::make_unique<CoreProcess>();
  R2UVadirodConfig& c = slot->config;
  c.program = program;
  c.torrent = torrent;
  c.path = path;
  c.mode = mode;
  c.DownloadLimit = download_limit;
  c.UploadLimit = upload_limit;
  LaunchDownloaderCore(*slot);
  return true;
}

std::optional<CoreStatus> QueryCore(int32_t product_id) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  CoreProcess* s = Find(product_id);
  if (!s) return std::nullopt;
  QueryDownloaderStatus(*s);
  const CoreReport& st = s->status;
  CoreStatus out;
  // Speeds are truncated toward zero by the casts.
  out.download_speed = static_cast<int32_t>(st.DownloadBandWidth);
  out.upload_speed = static_cast<int32_t>(st.UploadBandWidth);
  // The division is on integers before the conversion, so 1,500 bytes gives 1.0.
  out.total_kbytes = static_cast<double>(static_cast<uint64_t>(st.TotalByte) / 1024);
  out.complete_percent = st.Percentage;
  out.verify_percent = st.VerifyPercentage;
  out.done = st.P2PState == protocol::kComplete;
  out.state = st.P2PState;
  // The GBK label followed by "(kind code)", e.g. kind 4 with code 5 gives "(4 5)".
  auto kinds = [&](const char* label) {
    return platform::cp::Utf8ToGbk(label) + "(" + std::to_string(st.ErrorKind) + " " + std::to_string(st.ErrorCode) +
           ")";
  };
  switch (st.ErrorKind) {
    case kP2PErrorDiskFull:
      out.error = platform::cp::Utf8ToGbk("磁盘空间不足");
      break;
    case kP2PErrorOpen:
    case kP2PErrorSetSize:
    case kP2PErrorWrite:
    case kP2PErrorSeedRead:
      out.error = kinds("文件操作失败") + ": " + st.ErrorFile;
      break;
    case kP2PErrorTorrentDownload:
    case kP2PErrorSeedDownload:
      out.error = kinds("种子文件下载失败");
      break;
    // No error and any other kind leave error empty.
    default:
      break;
  }
  return out;
}

bool PauseCore(int32_t product_id) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  CoreProcess* s = Find(product_id);
  if (!s) return false;
  // The record, with its config and stored limits, stays for ResumeCore.
  QuitDownloaderCore(*s);
  return true;
}

bool ResumeCore(int32_t product_id) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  CoreProcess* s = Find(product_id);
  if (!s) return false;
  LaunchDownloaderCore(*s);
  return true;
}

bool LimitCore(int32_t product_id, int32_t download_limit, int32_t upload_limit) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  CoreProcess* s = Find(product_id);
  if (!s) return false;
  // A download limit of 5 becomes 10; both are stored so every later connection gets them.
  s->dbl = std::clamp(download_limit, 10, protocol::kMaxLimit);
  s->ubl = std::clamp(upload_limit, 0, protocol::kMaxLimit);
  TakeUpCore(*s);  // a core that connects now gets them from TakeUpCore
  if (s->channel && s->channel->connected()) SendLimits(*s);
  return true;
}

bool StopCore(int32_t product_id) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  CoreProcess* s = Find(product_id);
  if (!s) return false;
  QuitDownloaderCore(*s);
  // Leaves the key with a null record; Find treats it as absent and StartCore fills it again.
  g_cores[product_id].reset();
  return true;
}

// Only later launches use it, for the channel and the core's environment.
void SetCoreListenAddress(const std::string& address) {
  std::lock_guard<std::mutex> l(g_p2p_mu);
  g_p2p_listen_address = address;
}

}  // namespace qm::downloader
