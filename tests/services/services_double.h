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
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/double_process.h"
#include "unit/common/temp_folder.h"

namespace qm::test {

class ServicesDouble {
 public:
  explicit ServicesDouble(std::string state_dir = {}) {
    const char* src = std::getenv("QM_SOURCE_DIR");
    const char* bin = std::getenv("QM_BINARY_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/services_double.py";
    if (state_dir.empty()) state_dir = (bin ? std::string(bin) : TempBase()) + "/services-state";
    // Two lines, within a minute (a first start makes its authority).
    bool ready = false;
    pid_ = StartDoubleProcess(
        {"python3", script, "--port", "0", "--state", state_dir},
        [&](const std::string& line) {
          if (line.rfind("address=", 0) == 0) address_ = line.substr(8);
          if (line.rfind("ca=", 0) == 0) ca_file_ = line.substr(3);
          return !address_.empty() && !ca_file_.empty();
        },
        &ready);
    if (!ok())
      Stop();
    else
      state_dir_ = ca_file_.substr(0, ca_file_.rfind('/'));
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
  int Stop() { return StopDoubleProcess(&pid_); }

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
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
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
