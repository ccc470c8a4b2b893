// A stand-in for one of the game's programs, acting by the file name it was
// started under:
//   wcx_patcher.exe, wcx_editor_patcher.exe   the updater: owns
//       "QMMW_updaterp<P>", answers pings, version requests (the home's
//       version.txt) and the start order (a response and two reports)
//   QuorvRunnerNG*.exe, GameShelfHost.exe      a game client: owns
//       "QMMW_clientp<P>_i0" and answers pings
//   ClientRepair.exe (and copies under other names), ClientSlim.exe,
//   VersionSelector.exe, MapEditor.exe, WcxMirv.exe, 7z.exe   tools
// Every start appends one JSON line to "<program>.calls": argv, working
// folder, the whole environment and the open descriptors ("fds"). Channel
// records are appended to "<program>.channel", one line each. Files beside
// the program steer it:
//   <program>.exit   the exit code (default 0)
//   <program>.stay   milliseconds to keep running (default 0; at most 60000);
//                    an updater leaves early once it has answered a start order
//   <program>.advice the text ClientRepair writes for "-analyze_dump"
//   <program>.reports an updater's reports after the start order instead of
//                    the default two, one a line: "<errorCode> <download>
//                    <apply> <info>" (info UTF-8, may hold blanks), 150 ms apart
//   <program>.refuse an updater that answers nothing on the channel
//   <program>.latest-from  the update host's list the services double
//                    publishes (its state's update/clienti_data.xml): an
//                    updater answers a version request with "<local>;<latest>"
//                    from its <Version value="..."/>, and a start order, when
//                    no reports are scripted and the latest differs, with the
//                    patch's reports; it then writes the latest into the
//                    home's version.txt and reports the update finished. An
//                    updater with this file and no scripted reports that is
//                    up to date reports the update finished at once.
//                    A patch package beside that list ("patch_<local>_<latest>/",
//                    the files that changed) is copied into the home first,
//                    one "applied <path>" channel record per file.
//   <program>.repair-from  a repair tool's reference folder (the release):
//                    "-target-dir" runs copy every file of it that is missing
//                    or different in the home, one "repaired <path>" record
//                    each, and leave the others untouched
//   <program>.crash-archive  a game client's crash: at its end it leaves a
//                    copy of the named archive in the home's artist/res as
//                    "QuorvRunnerNG_<pid>_<version>.zip" (exit code from .exit)
// The product id is 8 unless "<program>.product" names another.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"

extern char** environ;

namespace {

std::string g_self;  // the program's own path
std::mutex g_mu;

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int ReadNumber(const std::string& path, int fallback) {
  std::string t = ReadText(path);
  if (t.empty()) return fallback;
  return std::atoi(t.c_str());
}

void Append(const std::string& path, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  close(fd);
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void Record(int argc, char** argv) {
  std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i) line += ',';
    line += Json(argv[i]);
  }
  char cwd[4096];
  line += "],\"cwd\":" + Json(getcwd(cwd, sizeof cwd) ? cwd : "") + ",\"env\":{";
  bool first = true;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (!first) line += ',';
    line += Json(entry.substr(0, eq));
    line += ':';
    line += Json(entry.substr(eq + 1));
    first = false;
  }
  // The descriptors this program was started with, number -> what it is
  // open on (the listing's own descriptor left out).
  line += "},\"fds\":{";
  first = true;
  std::error_code ec;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target == own) continue;
    if (!first) line += ',';
    line += Json(e.path().filename().string());
    line += ':';
    line += Json(target);
    first = false;
  }
  line += "}}";
  Append(g_self + ".calls", line);
}

void Note(const std::string& what) { Append(g_self + ".channel", what); }

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// UTF-8 to UTF-16 (the test's own texts; a bad byte becomes U+FFFD).
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || (n > 0 && i + size_t(n) >= s.size())) {
      out += u'\ufffd';
      ++i;
      continue;
    }
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += size_t(n) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xd800 + (cp >> 10));
      out += char16_t(0xdc00 + (cp & 0x3ff));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

int Send(const std::string& self, const qm::channel::ChannelMessage& m) {
  std::vector<uint8_t> payload = qm::channel::EncodeChannelPayload(m);
  return qm::channel::SendChannelMessage(self, qm::channel::kLauncherWindowName, int32_t(m.type), payload.data(),
                                         payload.size());
}

// The home is three folders up from program\bin\Release64.
std::string HomeVersion() {
  std::string dir = g_self.substr(0, g_self.rfind('/'));
  std::string text = ReadText(dir + "/../../../version.txt");
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// The version the update host's list names, or "" without one.
std::string LatestVersion() {
  std::string from = ReadText(g_self + ".latest-from");
  while (!from.empty() && (from.back() == '\n' || from.back() == '\r')) from.pop_back();
  if (from.empty()) return "";
  std::string list = ReadText(from);
  const std::string key = "<Version value=\"";
  size_t at = list.find(key);
  if (at == std::string::npos) return "";
  size_t end = list.find('"', at + key.size());
  if (end == std::string::npos) return "";
  return list.substr(at + key.size(), end - at - key.size());
}

std::string HomeDir() {
  std::string dir = g_self.substr(0, g_self.rfind('/'));
  return dir + "/../../..";
}

std::string Trimmed(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// Copies every regular file under `from` into the home (same relative
// path) when `only_different` is false or the home's copy is missing or
// differs; one channel record `what` + " <path>" per copied file.
void CopyInto(const std::string& from, bool only_different, const std::string& what) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (from.empty() || !fs::is_directory(from, ec)) return;
  std::vector<std::string> rels;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) rels.push_back(fs::relative(it->path(), from, ec).generic_string());
  }
  std::sort(rels.begin(), rels.end());
  for (const std::string& rel : rels) {
    fs::path target = fs::path(HomeDir()) / rel;
    if (only_different && fs::exists(target, ec) && ReadText(target.string()) == ReadText(from + "/" + rel)) continue;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(from + "/" + rel, target, fs::copy_options::overwrite_existing, ec);
    Note(what + " " + rel + (ec ? " failed" : ""));
  }
}

void WriteHomeVersion(const std::string& v) {
  std::string dir = g_self.substr(0, g_self.rfind('/'));
  std::ofstream f(dir + "/../../../version.txt", std::ios::binary | std::ios::trunc);
  f << v << "\r\n";
}

std::atomic<bool> g_leave{false};

void Answer(const std::string& self, bool updater, int32_t type, const uint8_t* payload, size_t n) {
  qm::channel::ChannelMessage in;
  if (!qm::channel::DecodeChannelPayload(type, payload, n, in)) {
    Note("got bad " + std::to_string(type));
    return;
  }
  if (updater && access((g_self + ".refuse").c_str(), F_OK) == 0) {
    Note("ignored " + std::to_string(type));
    return;
  }
  qm::channel::ChannelMessage out;
  out.product_id = in.product_id;
  switch (in.type) {
    case qm::channel::ChannelMessageType::Ping:
      out.type = qm::channel::ChannelMessageType::Pong;
      out.index = in.index;
      Note("got ping " + std::to_string(in.product_id) + " " + std::to_string(in.index));
      Note("sent pong " + std::to_string(Send(self, out)));
      break;
    case qm::channel::ChannelMessageType::VersionRequest: {
      if (!updater) break;
      std::string v = HomeVersion();
      std::string latest = LatestVersion();
      out.type = qm::channel::ChannelMessageType::VersionInfo;
      int parts[3] = {0, 0, 0};
      std::sscanf(v.c_str(), "%d-%d-%d", &parts[0], &parts[1], &parts[2]);
      out.major = parts[0];
      out.minor = parts[1];
      out.others = parts[2];
      out.wide_text = Wide(latest.empty() ? v : v + ";" + latest);
      Note("got version-request " + std::to_string(in.product_id));
      Note("sent version " + v + " " + std::to_string(Send(self, out)));
      break;
    }
    case qm::channel::ChannelMessageType::StartUpdating: {
      if (!updater) break;
      Note("got start " + std::to_string(in.product_id));
      out.type = qm::channel::ChannelMessageType::UpdaterResponse;
      Note("sent response " + std::to_string(Send(self, out)));
      std::istringstream script(ReadText(g_self + ".reports"));
      std::string line;
      bool scripted = false;
      while (std::getline(script, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        qm::channel::ChannelMessage report;
        report.type = qm::channel::ChannelMessageType::Report;
        report.product_id = in.product_id;
        if (!(fields >> report.error_code >> report.download >> report.apply)) continue;
        std::string info;
        std::getline(fields >> std::ws, info);
        report.wide_text = FromUtf8(info);
        scripted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Note("sent report " + std::to_string(report.error_code) + " " + std::to_string(report.apply) + " " +
             std::to_string(Send(self, report)));
      }
      std::string local = HomeVersion(), latest = LatestVersion();
      bool follows = access((g_self + ".latest-from").c_str(), F_OK) == 0;
      if (!scripted && follows) {
        // A published version: the patch is fetched and applied; else the
        // home is up to date.
        std::string patch = "patch_" + local + "_" + latest;
        struct Step {
          int code, download, apply;
          std::string info;
        };
        std::vector<Step> steps;
        if (!latest.empty() && latest != local) {
          steps.push_back({0, 30, 0, "[2048KB]:正在下载：[" + patch + "]补丁文件"});
          steps.push_back({0, 100, 60, "{\"text\":\"正在更新" + patch + "\"}"});
        }
        steps.push_back({1, 100, 100, "{\"text\":\"success\"}"});
        for (const Step& st : steps) {
          if (st.code == 1 && !latest.empty() && latest != local) {
            std::string list = Trimmed(ReadText(g_self + ".latest-from"));
            CopyInto(list.substr(0, list.rfind('/') + 1) + patch, false, "applied");
            WriteHomeVersion(latest);
          }
          qm::channel::ChannelMessage report;
          report.type = qm::channel::ChannelMessageType::Report;
          report.product_id = in.product_id;
          report.error_code = st.code;
          report.download = st.download;
          report.apply = st.apply;
          report.wide_text = FromUtf8(st.info);
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          Note("sent report " + std::to_string(st.code) + " " + std::to_string(st.apply) + " " +
               std::to_string(Send(self, report)));
        }
        scripted = true;
      }
      for (int apply : {50, 100}) {
        if (scripted) break;
        qm::channel::ChannelMessage report;
        report.type = qm::channel::ChannelMessageType::Report;
        report.product_id = in.product_id;
        report.download = 100;
        report.apply = apply;
        report.wide_text = Wide("{\"text\":\"applying " + std::to_string(apply) + "%\"}");
        Note("sent report " + std::to_string(apply) + " " + std::to_string(Send(self, report)));
      }
      qm::channel::ChannelMessage log;
      log.type = qm::channel::ChannelMessageType::Log;
      log.product_id = in.product_id;
      log.text = "update finished";
      Note("sent log " + std::to_string(Send(self, log)));
      g_leave = true;
      break;
    }
    default:
      Note("got type " + std::to_string(type));
      break;
  }
}

// The system path of one of the launcher's paths: "X:\\rest" is drive X's
// folder by the launcher's defaults (QM_DRIVE_ROOT/x, else
// $XDG_DATA_HOME/quillmarsh/drives/x, else ~/.local/share/...), separators
// become '/'.
std::string SystemPath(std::string p) {
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    const char* root = std::getenv("QM_DRIVE_ROOT");
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    std::string base = root && *root   ? std::string(root)
                       : data && *data ? std::string(data) + "/quillmarsh/drives"
                                       : std::string(home ? home : "") + "/.local/share/quillmarsh/drives";
    p = base + "/" + char(std::tolower(static_cast<unsigned char>(p[0]))) + p.substr(2);
  }
  return p;
}

// A launcher's path without its drive's mapping: '/' for either separator,
// ASCII letters lower case, no trailing separator.
std::string Comparable(std::string p) {
  for (char& c : p) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The system path of `p`, a path the launcher gave beside `home`, the game
// folder it named (both in its Windows shape). A path inside that folder is
// the same place in this program's own home, the folder it runs in: the
// launcher may map the home's drive anywhere (a drive of its settings file),
// and the home is where it started this program from. Other paths go
// through the default drive folders.
std::string SystemPathBeside(const std::string& home, const std::string& p) {
  std::string h = Comparable(home), q = Comparable(p);
  if (!h.empty() && q.size() > h.size() && q.compare(0, h.size(), h) == 0 && q[h.size()] == '/') {
    std::string rest = p.substr(h.size());  // Comparable keeps every place up to its end
    for (char& c : rest)
      if (c == '\\') c = '/';
    return HomeDir() + rest;
  }
  return SystemPath(p);
}

// ClientRepair -analyze_dump HOME FILE: writes the advice file.
void AnalyzeDump(int argc, char** argv) {
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::string(argv[i]) == "-analyze_dump") {
      std::string advice = ReadText(g_self + ".advice");
      std::ofstream f(SystemPathBeside(argv[i + 1], argv[i + 2]), std::ios::binary);
      f << advice;
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  g_self = n > 0 ? std::string(buf, size_t(n)) : argv[0];
  Record(argc, argv);
  std::string name = Lower(g_self.substr(g_self.rfind('/') + 1));
  int product = ReadNumber(g_self + ".product", 8);
  int code = ReadNumber(g_self + ".exit", 0);
  int stay = std::clamp(ReadNumber(g_self + ".stay", 0), 0, 60000);

  bool updater = name == "wcx_patcher.exe" || name == "wcx_editor_patcher.exe";
  bool client = name.rfind("quorvrunnerng", 0) == 0 || name == "gameshelfhost.exe";
  if (name.find("repair") != std::string::npos) {
    AnalyzeDump(argc, argv);
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == "-target-dir") CopyInto(Trimmed(ReadText(g_self + ".repair-from")), true, "repaired");
  }
  if (updater || client) {
    std::string self = updater ? qm::channel::UpdaterWindowName(product) : qm::channel::ClientWindowName(product, 0);
    int r = qm::channel::CreateChannelWindow(
        self, [self, updater](const qm::channel::ChannelSender&, const std::string&, int32_t type, int32_t,
                              const uint8_t* payload, size_t size) { Answer(self, updater, type, payload, size); });
    Note("ready " + self + " " + std::to_string(r));
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stay);
  while (std::chrono::steady_clock::now() < end && !g_leave) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (g_leave) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string crash = Trimmed(ReadText(g_self + ".crash-archive"));
  if (client && !crash.empty()) {
    std::error_code ec;
    std::string res = HomeDir() + "/artist/res";
    std::filesystem::create_directories(res, ec);
    std::filesystem::copy_file(crash, res + "/QuorvRunnerNG_" + std::to_string(getpid()) + "_" + HomeVersion() + ".zip",
                               std::filesystem::copy_options::overwrite_existing, ec);
    Note(std::string("crashed") + (ec ? " without archive" : ""));
  }
  std::fflush(nullptr);
  _exit(code);
}
