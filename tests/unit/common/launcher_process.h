// Runs the launcher as a child process in a root folder of its own: the
// executable linked (or copied) into <root>/out/Release/, a private runtime
// folder, home and data folders under the root, the offscreen platform.
// Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class LauncherRoot {
 public:
  LauncherRoot() {
    namespace fs = std::filesystem;
    // Under the temporary folder (TMPDIR when set).
    std::error_code tmp_ec;
    fs::path tmp = fs::temp_directory_path(tmp_ec);
    if (tmp_ec) tmp = "/tmp";
    // Roots left by a test killed from outside go first.
    SweepStale(tmp.string());
    std::string tmpl = (tmp / "qm-launcher-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    std::ofstream(root_ + "/" + kOwnerFile) << OwnerMark(getpid()) << "\n";
    fs::create_directories(root_ + "/out/Release");
    for (const char* d : {"/run", "/home", "/data", "/cache", "/config", "/drives"}) {
      fs::create_directories(root_ + d);
      chmod((root_ + d).c_str(), 0700);
    }
    std::string launcher = LauncherPath();
    if (launcher.empty()) return;
    std::error_code ec;
    fs::create_hard_link(launcher, exe(), ec);
    if (ec) fs::copy_file(launcher, exe(), ec);
    ok_ = !ec;
    // The programs the installation ships beside the launcher (the graphics
    // probe, the unpacker), as the build's list of its files names them.
    // Copies, so that a test may replace one in its root.
    std::ifstream list(fs::path(launcher).parent_path() / "installation.list");
    for (std::string line; std::getline(list, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      fs::path rel(line);
      if (line.empty() || rel.is_absolute() || rel.parent_path() != "out/Release") continue;
      std::string name = rel.filename().string();
      if (name == "Quillmarsh.exe" || name == "installation.list" || name == ".." || name == ".") continue;
      std::error_code copy_ec;
      fs::copy_file(fs::path(launcher).parent_path() / name, fs::path(root_) / rel,
                    fs::copy_options::overwrite_existing, copy_ec);
    }
  }
  ~LauncherRoot() {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (root_.empty()) return;
    // A root kept for a look afterwards keeps its files, not its processes;
    // without its owner file no later sweep takes it.
    if (std::getenv("QM_KEEP_TEST_ROOT")) {
      EndProcesses();
      unlink((root_ + "/" + kOwnerFile).c_str());
    } else {
      Remove();
    }
  }
  LauncherRoot(const LauncherRoot&) = delete;
  LauncherRoot& operator=(const LauncherRoot&) = delete;

  // The processes other than this one that belong to the root: those whose
  // program or working folder lies in it, or whose environment has the
  // root's home or runtime folder (which the launcher's own children and
  // a launcher it starts again inherit).
  static std::vector<pid_t> ProcessesOf(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<pid_t> out;
    if (root.empty()) return out;
    const std::string home = "HOME=" + root + "/home", run = "XDG_RUNTIME_DIR=" + root + "/run";
    auto inside = [&](const std::string& p) { return p == root || p.rfind(root + "/", 0) == 0; };
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
      if (pid == getpid()) continue;
      std::error_code link_ec;
      bool ours = inside(fs::read_symlink(e.path() / "cwd", link_ec).string()) ||
                  inside(fs::read_symlink(e.path() / "exe", link_ec).string());
      if (!ours) {
        std::string env = Read((e.path() / "environ").string()), item;
        std::istringstream items(env);
        while (!ours && std::getline(items, item, '\0')) ours = item == home || item == run;
      }
      if (ours) out.push_back(pid);
    }
    return out;
  }

  // Ends (SIGKILL) the processes of the root still running; answers them.
  std::vector<pid_t> EndProcesses() { return EndProcessesOf(root_); }
  static std::vector<pid_t> EndProcessesOf(const std::string& root) {
    std::vector<pid_t> left = ProcessesOf(root);
    for (pid_t pid : left) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, WNOHANG);  // reaps it when it is a child of this process
    }
    return left;
  }

  // Removes the root with all it holds (folders a test made read-only
  // included), once every process of the root has ended: one still running
  // (the launcher started again by the launcher, the engine's helpers, the
  // programs it started) would write into it again. Bounded; a root that
  // stays is named on standard error.
  void Remove() { RemoveRoot(root_, std::chrono::seconds(30)); }
  static bool RemoveRoot(const std::string& root, std::chrono::seconds bound) {
    namespace fs = std::filesystem;
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::vector<pid_t> left = EndProcessesOf(root);
      std::error_code ec;
      if (left.empty()) {
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        ec.clear();
        fs::remove_all(root, ec);
        if (!fs::exists(root, ec)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        fprintf(stderr, "test root %s not removed: %zu process(es) of it left\n", root.c_str(), left.size());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Each root holds the mark of the process that made it ("<pid> <start
  // time>", the start time telling a reused pid apart). A test killed from
  // outside (a CTest timeout) never removes its root: the next root made
  // under the same temporary folder, here or by the page tests' kit,
  // removes every root whose owner has ended, with the processes left of
  // it. A root without the mark (being made, or kept for a look) stays.
  static constexpr const char* kOwnerFile = "owner";
  static std::string OwnerMark(pid_t pid) {
    // Field 22 of /proc/<pid>/stat, counted after the command's ')'.
    std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 2));
    std::string field, state;
    rest >> state;
    if (state == "Z" || state == "X") return {};  // ended, not yet reaped
    int at = 3;
    while (at < 22 && rest >> field) ++at;
    return at == 22 ? std::to_string(pid) + " " + field : std::string();
  }
  static bool OwnerLives(const std::string& mark) {
    pid_t pid = static_cast<pid_t>(std::atol(mark.c_str()));
    return pid > 0 && OwnerMark(pid) == mark;
  }
  // Answers the roots it removed.
  static std::vector<std::string> SweepStale(const std::string& tmp) {
    namespace fs = std::filesystem;
    std::vector<std::string> stale, gone;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("qm-launcher-", 0) != 0 && name.rfind("qm-pages-", 0) != 0) continue;
      std::string mark = Read((e.path() / kOwnerFile).string());
      while (!mark.empty() && (mark.back() == '\n' || mark.back() == '\r')) mark.pop_back();
      if (!mark.empty() && !OwnerLives(mark)) stale.push_back(e.path().string());
    }
    for (const std::string& root : stale)
      if (RemoveRoot(root, std::chrono::seconds(10))) gone.push_back(root);
    return gone;
  }

  // QM_LAUNCHER, else the build's place for it under QM_SOURCE_DIR.
  static std::string LauncherPath() {
    if (const char* l = std::getenv("QM_LAUNCHER")) return l;
    if (const char* s = std::getenv("QM_SOURCE_DIR")) return std::string(s) + "/out/Release/Quillmarsh.exe";
    return {};
  }

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::string exe() const { return root_ + "/out/Release/Quillmarsh.exe"; }
  std::string cache() const { return root_ + "/out/Release/cache/"; }
  std::string runtime_folder() const { return root_ + "/run/quillmarsh/"; }

  // Environment of the next starts: `value` replaces the root's own value of
  // `name` (or adds it); without a value the variable is left out.
  void SetEnv(const std::string& name, std::optional<std::string> value) { env_overrides_[name] = std::move(value); }

  // The remote debugging port given to the last launcher started (it opens
  // it only when allowed to).
  int debug_port() const { return debug_port_; }

  // Starts the launcher with these arguments; its output goes to
  // <root>/<name>.out and <root>/<name>.err.
  pid_t Start(const std::vector<std::string>& args, const std::string& name = "launcher") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool drop = false;
      for (const char* k :
           {"XDG_RUNTIME_DIR=", "HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=", "QT_QPA_PLATFORM=",
            "QM_DRIVE_ROOT=", "QM_MESSAGE_BOX_AUTO=", "DISPLAY=", "WAYLAND_DISPLAY=", "QTWEBENGINE_REMOTE_DEBUGGING=",
            "QM_REMOTE_DEBUGGING_PORT=", "QM_DNS_SERVERS=", "QM_ARES_SERVERS="}) {
        drop = drop || v.rfind(k, 0) == 0;
      }
      if (!drop) env_text.push_back(v);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + root_ + "/run");
    env_text.push_back("HOME=" + root_ + "/home");
    env_text.push_back("XDG_DATA_HOME=" + root_ + "/data");
    env_text.push_back("XDG_CACHE_HOME=" + root_ + "/cache");
    env_text.push_back("XDG_CONFIG_HOME=" + root_ + "/config");
    env_text.push_back("QM_DRIVE_ROOT=" + root_ + "/drives");
    env_text.push_back("QT_QPA_PLATFORM=offscreen");
    env_text.push_back("QM_MESSAGE_BOX_AUTO=1");
    // Launchers of parallel tests must not share 9222.
    debug_port_ = FreeLoopbackPort();
    env_text.push_back("QM_REMOTE_DEBUGGING_PORT=" + std::to_string(debug_port_));
    if (geteuid() == 0) env_text.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    // The launcher's own resolvers go to a closed loopback port unless the
    // test gives its own (SetEnv): no test asks a resolver beyond loopback.
    const std::string no_dns = "127.0.0.1:1";
    std::string table = no_dns;
    for (int i = 1; i < 7; ++i) table += "," + no_dns;
    env_text.push_back("QM_DNS_SERVERS=" + table);
    env_text.push_back("QM_ARES_SERVERS=" + no_dns);
    for (const auto& [key, value] : env_overrides_) {
      std::erase_if(env_text, [&](const std::string& v) { return v.rfind(key + "=", 0) == 0; });
      if (value) env_text.push_back(key + "=" + *value);
      // A debugging port set with SetEnv is the one the launcher opens.
      if (key == "QM_REMOTE_DEBUGGING_PORT") debug_port_ = value ? std::atoi(value->c_str()) : 0;
    }
    std::vector<char*> envp;
    for (std::string& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text = {exe()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = root_ + "/" + name + ".out", err = root_ + "/" + name + ".err";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    children_.push_back(pid);
    return pid;
  }

  // The exit status of pid, or -1 when it has not ended within the bound.
  int WaitExit(pid_t pid, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        Forget(pid);
        return status;
      }
      if (r < 0 || std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A port on 127.0.0.1 that nothing listens on now.
  static int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 9222;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  }

  // Whether something accepts connections on 127.0.0.1:port now.
  static bool LoopbackPortOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return open;
  }

  // Polls cond until it holds or the bound passes.
  static bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string Log() const { return Read(cache() + "qm_0.log"); }
  std::string Err(const std::string& name = "launcher") const { return Read(root_ + "/" + name + ".err"); }

  // Whether some process holds an flock on the file (from /proc/locks, so
  // the check takes no lock itself).
  static bool FileLocked(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    std::string line;
    char dev_ino[96];
    snprintf(dev_ino, sizeof(dev_ino), ":%lu ", static_cast<unsigned long>(st.st_ino));
    while (std::getline(locks, line)) {
      if (line.find("FLOCK") != std::string::npos && (line + " ").find(dev_ino) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Forget(pid_t pid) {
    for (auto it = children_.begin(); it != children_.end(); ++it) {
      if (*it == pid) {
        children_.erase(it);
        return;
      }
    }
  }
  std::string root_;
  bool ok_ = false;
  std::vector<pid_t> children_;
  std::map<std::string, std::optional<std::string>> env_overrides_;
  int debug_port_ = 0;
};
