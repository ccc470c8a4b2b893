// Starts tests/services/fake_dns.py (fake DNS servers on 127.0.0.61-67) for a
// test. Header-only.
//
//   qm::test::FakeDns dns({"127.0.0.61=answer", "127.0.0.65=dead"});
//   dns.server("127.0.0.61")   "127.0.0.61:<port>"
//   dns.Questions()            the questions received so far ("ip name" lines)
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

class FakeDns {
 public:
  explicit FakeDns(const std::vector<std::string>& specs) {
    const char* src = std::getenv("QM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/fake_dns.py";
    char tmpl[] = "/tmp/qm_fake_dns_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    log_ = tmpl;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Debian's interpreter: python3-dnslib is installed for it.
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log_};
    args.insert(args.end(), specs.begin(), specs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = text.find('\n')) != std::string::npos) {
        std::string line = text.substr(0, nl);
        text.erase(0, nl + 1);
        if (line == "ready") ready_ = true;
        size_t eq = line.find('=');
        if (eq != std::string::npos) servers_[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    close(out[0]);
    if (!ready_) Stop();
  }
  ~FakeDns() {
    Stop();
    unlink(log_.c_str());
  }
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  bool ok() const { return ready_ && pid_ > 0; }
  std::string server(const std::string& ip) const {
    auto it = servers_.find(ip);
    return it == servers_.end() ? std::string() : it->second;
  }
  std::vector<std::string> Questions() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
  std::map<std::string, std::string> servers_;
};

}  // namespace qm::test
