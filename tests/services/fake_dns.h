// Starts tests/services/fake_dns.py (fake DNS servers on 127.0.0.61-67) for a
// test. Header-only.
//
//   qm::test::FakeDns dns({"127.0.0.61=answer", "127.0.0.65=dead"});
//   dns.server("127.0.0.61")   "127.0.0.61:<port>"
//   dns.Questions()            the questions received so far ("ip name" lines)
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "services/double_process.h"
#include "unit/common/temp_folder.h"

namespace qm::test {

class FakeDns {
 public:
  // Starts the fake DNS script with the given specs and waits up to a minute for its "ready" line.
  // Lines of the form "ip=address" seen before that line fill servers_.
  explicit FakeDns(const std::vector<std::string>& specs) {
    // Without QM_SOURCE_DIR, the script path is taken relative to the current directory.
    const char* src = std::getenv("QM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/services/fake_dns.py";
    std::string tmpl = qm::test::TempPath("qm_fake_dns_XXXXXX");
    // mkstemp creates an empty file under a unique name; only the name is kept and handed to the
    // script as its --log file.
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    log_ = tmpl;
    // Debian's interpreter: python3-dnslib is installed for it.
    std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log_};
    args.insert(args.end(), specs.begin(), specs.end());
    // The lambda runs only inside StartDoubleProcess, while servers_ and this object exist. A
    // repeated ip overwrites the earlier address.
    pid_ = StartDoubleProcess(
        args,
        [&](const std::string& line) {
          size_t eq = line.find('=');
          if (eq != std::string::npos) servers_[line.substr(0, eq)] = line.substr(eq + 1);
          return line == "ready";
        },
        &ready_);
    // A child that never printed "ready" is stopped here, so ok() answers false.
    if (!ready_) Stop();
  }
  ~FakeDns() {
    Stop();
    // The question log is removed together with the object.
    unlink(log_.c_str());
  }
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  bool ok() const { return ready_ && pid_ > 0; }
  std::string server(const std::string& ip) const {
    auto it = servers_.find(ip);
    // An ip the script never announced gives an empty string.
    return it == servers_.end() ? std::string() : it->second;
  }
  // Rereads the whole log file on every call, so it includes questions logged since the last call.
  // It answers an empty list when the file cannot be opened.
  std::vector<std::string> Questions() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void Stop() { StopDoubleProcess(&pid_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string log_;
  std::map<std::string, std::string> servers_;
};

}  // namespace qm::test
