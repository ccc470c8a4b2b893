// Starts the services double (tests/services/services_double.py) for a test
// and talks to its control routes. Header-only; needs libcurl and
// nlohmann-json.
//
//   qm::test::ServicesDouble d;           // starts it, or fails the test
//   d.address()  "127.0.0.1:<port>"       d.ca_file()  its authority (PEM)
//   d.Scenario(R"({"path":"/demo/1m.bin","mode":"slow","rate":2000})");
//   d.Log()      the request log (JSON array), d.ClearLog(), d.ClearScenarios()
// The state folder (authority, certificate, catalogue) is shared by the tests
// of one build: <build>/services-state.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

class ServicesDouble {
 public:
  explicit ServicesDouble(std::string state_dir = {}) {
    const char* src = std::getenv("QM_SOURCE_DIR");
    const char* bin = std::getenv("QM_BINARY_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/services_double.py";
    if (state_dir.empty()) state_dir = std::string(bin ? bin : "/tmp") + "/services-state";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"python3", script, "--port", "0", "--state", state_dir};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Two lines, within ten seconds.
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && (address_.empty() || ca_file_.empty()) && std::chrono::steady_clock::now() < deadline) {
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
        if (line.rfind("address=", 0) == 0) address_ = line.substr(8);
        if (line.rfind("ca=", 0) == 0) ca_file_ = line.substr(3);
      }
    }
    close(out[0]);
    if (!ok()) Stop();
    else state_dir_ = ca_file_.substr(0, ca_file_.rfind('/'));
  }
  ~ServicesDouble() { Stop(); }
  ServicesDouble(const ServicesDouble&) = delete;
  ServicesDouble& operator=(const ServicesDouble&) = delete;

  bool ok() const { return pid_ > 0 && !address_.empty() && !ca_file_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string wrong_ca_file() const { return state_dir_ + "/wrong-ca.pem"; }
  const std::string& state_dir() const { return state_dir_; }
  std::string port() const { return address_.substr(address_.rfind(':') + 1); }
  pid_t pid() const { return pid_; }

  // Ends it with SIGTERM; returns its exit status (-1 when not running).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // A control request (method, path under "/_", JSON body); the reply body.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = {},
                      long* status = nullptr) const {
    std::string reply;
    CURL* h = curl_easy_init();
    std::string url = "https://127.0.0.1:" + port() + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_perform(h);
    if (status) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(h);
    return reply;
  }

  void Scenario(const std::string& json) const { Control("POST", "/_scenario", json); }
  void ClearScenarios() const { Control("DELETE", "/_scenario"); }
  void ClearLog() const { Control("DELETE", "/_log"); }
  // The requests logged so far (each: method, host, path, query, args,
  // headers, body, status, sent).
  nlohmann::json Log() const {
    nlohmann::json doc = nlohmann::json::parse(Control("GET", "/_log"), nullptr, false);
    if (doc.is_discarded() || !doc.contains("requests")) return nlohmann::json::array();
    return doc["requests"];
  }
  // The logged requests for one path.
  std::vector<nlohmann::json> Requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Log()) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string ca_file_;
  std::string state_dir_;
};

}  // namespace qm::test
