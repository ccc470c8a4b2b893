// Drives the downloader core as the launcher does: a listening socket on
// loopback, the core started with an argument vector and a token, lines
// both ways. Also starts the small web seed and tracker (seed_server.py) and
// makes games with seedkit.py. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Declared so that Child::Start can copy the parent's whole environment into the child's.
extern char** environ;

namespace qm::dltest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fixture scripts are found under QM_SOURCE_DIR, and the core binary under QM_BINARY_DIR/bin.
inline fs::path SourceDir() { return std::getenv("QM_SOURCE_DIR"); }
inline fs::path CorePath() { return fs::path(std::getenv("QM_BINARY_DIR")) / "bin" / "R2UVadirod.exe"; }

// Reads the whole file in binary mode, so bytes come back unchanged, including NULs and CR/LF
// pairs.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hashes the whole file in memory with OpenSSL's one-shot EVP_Digest and returns 32 lowercase hex
// digits; for example, a digest byte 0x0a becomes "0a".
inline std::string Md5(const fs::path& p) {
  std::string b = ReadFile(p);
  unsigned char md[16];
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_md5(), nullptr);
  char hex[33];
  // Each snprintf writes two digits and a NUL, and the last NUL lands in hex[32], which ends the
  // string.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// A child process; killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  // Starts argv with the extra environment entries. With pipes, the child's
  // stdin and stdout are ours to use.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool pipes = false) {
    // The char pointers point into the caller's argv strings and into envs, so both must outlive
    // the posix_spawn call.
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::vector<std::string> envs;
    // The parent's environment comes first and the extra entries are appended after it.
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    for (auto& e : env) envs.push_back(e);
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes) {
      // Both pipes are close-on-exec, so only the dup2 copies at descriptors 0 and 1 reach the
      // child, because dup2 clears that flag.
      if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    // posix_spawn does no PATH search, so argv[0] must be a full path, as /usr/bin/python3 and
    // CorePath() are.
    int rc = posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    if (pipes) {
      // The parent closes the child's ends so that read sees end-of-file once the child closes or
      // exits.
      close(in[0]);
      close(out[1]);
      stdin_ = in[1];
      stdout_ = out[0];
    }
    return rc == 0;
  }

  // One line of the child's stdout, waiting at most timeout_ms.
  std::string ReadLine(int timeout_ms) {
    // Reads one byte at a time and polls in 100 ms slices so the deadline is rechecked. On
    // timeout, end-of-file or error it returns whatever partial text it has, and no newline is
    // included.
    std::string line;
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Does nothing once the child has been reaped or never started.
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Waits at most timeout_ms for the exit; the exit code, or 128 + the
  // signal, or -1 when it is still running.
  int Wait(int timeout_ms) {
    // After a reap, or after a failed spawn, the cached code is returned; for a failed spawn that
    // is -1.
    if (pid_ <= 0) return code_;
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The do-while polls at least once even with a zero timeout. For example, death by SIGKILL
    // gives 128 + 9 = 137.
    do {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    return -1;
  }

  void Kill() {
    // Closes the pipes, then sends SIGKILL and blocks in waitpid so no zombie is left behind.
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    if (stdout_ >= 0) close(stdout_), stdout_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  // Stays -1 until a Wait reaps the child.
  int code_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

// A blocking HTTP/1.0 exchange with the fixture server; returns the body.
inline std::string HttpCall(int port, const std::string& method, const std::string& path) {
  // Connection: close makes the server's close end the recv loop, and SO_RCVTIMEO bounds each recv
  // to 5 s.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string resp;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string req = method + " " + path + " HTTP/1.0\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The status line is not checked, so an error response's body is returned as is. When connect
  // fails or the response has no blank line, the result is empty.
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : resp.substr(body + 4);
}

// The web seed and tracker.
class SeedServer {
 public:
  // The server's first stdout line is its port, waited for up to 10 s. An empty or non-numeric
  // line gives atoi 0, and Start fails.
  bool Start(const fs::path& root) {
    fs::create_directories(root);
    root_ = root;
    if (!child_.Start(
            {"/usr/bin/python3", (SourceDir() / "tests/unit/downloader/seed_server.py").string(), root.string()}, {},
            true))
      return false;
    // The pipe is not read again after this line.
    port_ = std::atoi(child_.ReadLine(10000).c_str());
    return port_ > 0;
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes served from the web seed so far.
  int64_t SeedBytes() { return std::atoll(HttpCall(port_, "GET", "/_stats").c_str()); }
  // Fail(404, "/seed/") posts "/_fail/404/seed/", and the reply body is ignored.
  void Fail(int status, const std::string& prefix) {
    HttpCall(port_, "POST", "/_fail/" + std::to_string(status) + prefix);
  }

  // Publishes the game in src as <name>.manifest (tracker on this server).
  bool Publish(const fs::path& src, const std::string& name) {
    // Writes the manifest into root_ so the server serves it. A failed spawn leaves Wait returning
    // -1, and a timeout also gives -1 before the destructor kills the kit; either way Publish
    // returns false.
    Child kit;
    kit.Start({"/usr/bin/python3", (SourceDir() / "tests/services/seedkit.py").string(), "make", "--src", src.string(),
               "--out", root_.string(), "--name", name, "--tracker", Url() + "/announce"});
    return kit.Wait(120000) == 0;
  }

 private:
  Child child_;
  fs::path root_;
  int port_ = 0;
};

// Writes files of the given sizes with deterministic content.
inline void MakeGame(const fs::path& dir, const std::vector<std::pair<std::string, size_t>>& files, unsigned seed = 7) {
  // One generator runs through all files in order, so content depends on seed, order and sizes.
  // Each byte is the low 8 bits of one draw, and a size of 0 gives an empty file.
  std::mt19937 rng(seed);
  for (auto& [name, size] : files) {
    fs::create_directories((dir / name).parent_path());
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

// The launcher's side of one core.
class CoreRun {
 public:
  // Closes the sockets; the child_ member is destroyed afterwards, which kills the core.
  ~CoreRun() {
    if (peer_ >= 0) close(peer_);
    if (listen_ >= 0) close(listen_);
  }

  // Starts the core with these options (InteractivePort is added).
  bool Start(std::vector<std::string> args, const std::string& token = "t0k3n") {
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back
    // for -InteractivePort. The core then has 10 s to connect and 5 s more to send "hello
    // <token>".
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 4) != 0) return false;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    args.insert(args.begin(), CorePath().string());
    args.push_back("-InteractivePort");
    args.push_back(std::to_string(ntohs(sa.sin_port)));
    if (!child_.Start(args, {"QM_DOWNLOADER_TOKEN=" + token, "QM_DOWNLOADER_LISTEN=127.0.0.1:0"})) return false;
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    peer_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0 && NextLine(5000) == "hello " + token;
  }

  // MSG_NOSIGNAL turns a write to a vanished core into an ignored error rather than SIGPIPE.
  void Send(const std::string& text) { (void)!send(peer_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Bytes after a newline stay in buf_ for the next call. Timeout, close and error all return "",
  // which looks the same as an empty line.
  std::string NextLine(int timeout_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The remaining time is recomputed on each pass, so the total wait stays within timeout_ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) != 1) return "";
      char b[4096];
      ssize_t n = recv(peer_, b, sizeof b, 0);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // One status round: "stat", "get tb", "get qf 0"; the replies by key.
  std::map<std::string, std::string>& Query() {
    // A reply like "[get]FileName=a.bin" is stored as replies_["FileName"] = "a.bin". The map is
    // never cleared, so keys such as Error persist across rounds. The round ends at the FileName
    // reply or after 2 s of silence.
    Send("stat\nget tb\nget qf 0\n");
    for (;;) {
      std::string line = NextLine(2000);
      if (line.empty()) break;
      size_t rb = line.find(']'), eq = line.find('=');
      if (rb == std::string::npos || eq == std::string::npos) continue;
      replies_[line.substr(rb + 1, eq - rb - 1)] = line.substr(eq + 1);
      // rfind with position 0 is a prefix test.
      if (line.rfind("[get]FileName=", 0) == 0) break;
    }
    return replies_;
  }

  // Queries every 100 ms until pred holds or timeout_ms passes.
  bool WaitFor(const std::function<bool(std::map<std::string, std::string>&)>& pred, int timeout_ms) {
    // Each Query may take up to 2 s, so the total can exceed timeout_ms by about one round. A zero
    // timeout runs no query at all.
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
      if (pred(Query())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool WaitState(int state, int timeout_ms) {
    // P2PState is compared as a decimal string.
    return WaitFor([&](auto& r) { return r["P2PState"] == std::to_string(state); }, timeout_ms);
  }

  // "quit" and the exit code (bounded).
  int Quit() {
    Send("quit\n");
    // Returns -1 if the core is still running after 5 s.
    return child_.Wait(5000);
  }
  Child& child() { return child_; }
  std::map<std::string, std::string>& replies() { return replies_; }

 private:
  Child child_;
  int listen_ = -1, peer_ = -1;
  std::string buf_;
  std::map<std::string, std::string> replies_;
};

inline std::vector<std::string> CoreArgs(const fs::path& dir, const std::string& url, const std::string& manifest,
                                         const std::string& mode, std::vector<std::string> extra = {}) {
  // The extra options are appended after these defaults.
  std::vector<std::string> a = {
      "-Dir",         dir.string(), "-HttpUrl",         url, "-Torrent",           manifest, "-Mode",          mode,
      "-HttpThread",  "6",          "-P2PUploadThread", "6", "-P2PUploadListSize", "12",     "-DownloadLimit", "0",
      "-UploadLimit", "0"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace qm::dltest
