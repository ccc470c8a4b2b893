// Several workers transfer at once while the routing is installed again:
// each handle keeps the routing it was prepared with, nothing is shared
// unguarded (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/exports_net.h"
#include "net/routing.h"
#include "services/services_double.h"

namespace fs = std::filesystem;

// Four workers each run five rounds of a download and a GET, while the main thread reinstalls the
// routing and the limits twenty times. Every failed call adds one to failures.
TEST(NetConcurrencyTest, WorkersTransferWhileTheRoutingIsReinstalled) {
  qm::net::NetGlobalInit();
  qm::test::ServicesDouble d;
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(qm::net::SetServiceRouting(d.address(), d.ca_file()));
  fs::path dir = fs::temp_directory_path() / ("qm_net_mt_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by copy, so each thread keeps its own worker number.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5; ++i) {
        std::string name = "f";
        name += std::to_string(w);
        name += '_';
        name += std::to_string(i);
        // f<w>_<i> names differ across workers and rounds, so 4 × 5 = 20 finished files are
        // expected.
        std::string target = (dir / name).string();
        if (qm_curl_download_file("https://cdn.quill-marsh.example/demo/hello.txt", target.c_str(), nullptr, 20,
                                  nullptr, nullptr) != 0) {
          ++failures;
        }
        char* body = nullptr;
        size_t len = 0;
        if (qm_curl_get("https://update.quill-marsh.example/vrblist.txt", 20, nullptr, &body, &len) != 0) ++failures;
        // body is freed whether or not the GET succeeded.
        qm_free(body);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    qm::net::SetServiceRouting(d.address(), d.ca_file());
    qm::net::SetTransferLimits({15, 1000, 30});
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  size_t files = 0;
  // Only names without .qmpart- count, so a partial file left by a transfer cannot stand in for a
  // finished one.
  for (const auto& e : fs::directory_iterator(dir))
    files += e.path().filename().string().find(".qmpart-") == std::string::npos;
  EXPECT_EQ(files, 20u);
  fs::remove_all(dir);
}
