// Round trip of one page call: the query text through the Lua query handler
// to a worker running the packed start-up scripts, the generated call text,
// and the answer back to the query (no browser). Prints the median and the
// 99th percentile over 1000 calls, and the median of ten 1 MiB echoes (and
// of ten 1 MiB calls answered with the text's length).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "browser/lua_bridge.h"
#include "browser/lua_query_handler.h"
#include "platform/path.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "scripthost/thread_set.h"
#include "unit/common/temp_folder.h"

namespace {

using namespace qm;

// Signals the first answer of a call (the call's DONE message).
class FirstAnswer : public scripthost::QueryCallback {
 public:
  void AddRef() override {}
  void Release() override {}
  void Success(const std::u16string& text) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!got_) text_ = text;
    got_ = true;
    cv_.notify_all();
  }
  void Failure(int32_t, const std::u16string&) override {
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> g(lock_);
    got_ = ended_ = false;
  }
  void WaitFirst() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return got_; });
  }
  void WaitEnd() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return ended_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool got_ = false, ended_ = false;
  std::u16string text_;
};

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string tmpl = qm::test::TempPath("qm_bridge_bench_XXXXXX");
  fs::path root = mkdtemp(tmpl.data());
  fs::create_directories(root / "res");
  fs::create_directories(root / "bin" / "cache");
  qm::runtime::GetAppFolders().InitFromExecutablePath(
      qm::platform::FromSystemPath((root / "bin" / "bench.exe").string()));
  qm::runtime::GetAppFolders().SetResourceFolder(qm::platform::FromSystemPath((root / "res").string()) + "\\");
  qm::resources::ResourceTable::Construct();
  scripthost::SetScriptLoader(&browser::LoadScriptFromResources);
  auto* set = new scripthost::ThreadSet;
  scripthost::g_thread_set = set;
  set->Init(scripthost::kWorkerCount);

  browser::LuaQueryHandler handler;
  std::string define = "--lua thread index:0\nfunction Echo(a, b) return a, b end";
  FirstAnswer cb;
  std::u16string def16(define.begin(), define.end());
  handler.OnQuery(nullptr, "http://quill-marsh", 0, def16, true, &cb);
  cb.WaitEnd();

  std::string call =
      "--lua thread index:0\nlocal s, ret1, ret2, ret3 = stp.pcall(Echo,[==[hello]==],{[ [==[0]==] ] = 1})  "
      "JsCallback(JsonValue{msg = \"MSG_Echo_DONE\", success = s, param1 = ret1, param2 = ret2, param3 = ret3}) ";
  std::u16string call16(call.begin(), call.end());
  constexpr int kCalls = 1000;
  std::vector<double> us;
  for (int i = 0; i < kCalls + 50; ++i) {
    cb.Reset();
    auto t0 = std::chrono::steady_clock::now();
    handler.OnQuery(nullptr, "http://quill-marsh", i, call16, true, &cb);
    cb.WaitFirst();
    auto t1 = std::chrono::steady_clock::now();
    cb.WaitEnd();
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("bridge handler round trip (no browser), %d calls: median %.1f us, p99 %.1f us\n", kCalls,
              us[us.size() / 2], us[us.size() * 99 / 100]);

  // 1 MiB echoed (as the page bench sends it): the query conversion, the
  // worker's call and answer, the answer's conversion to UTF-16.
  std::u16string ascii, cjk;
  const std::u16string piece = u"abcdefghij ABCDEFGHIJ 0123456789 \"quoted\" C:\\games\\ku {x: [1, 2]}\n";
  while (ascii.size() < (1u << 20)) ascii += piece;
  ascii.resize(1u << 20);
  for (char16_t i = 0; cjk.size() < (1u << 19); ++i)
    cjk.push_back(static_cast<char16_t>(0x4E00 + i % (0x9FA5 - 0x4E00 + 1)));
  for (const auto& [name, text, fn] :
       {std::tuple{"ASCII echoed", &ascii, u"Echo"}, std::tuple{"CJK echoed", &cjk, u"Echo"},
        std::tuple{"ASCII in, its length out", &ascii, u"string.len"}}) {
    std::u16string large = u"--lua thread index:0\nlocal s, ret1, ret2, ret3 = stp.pcall(" + std::u16string(fn) +
                           u",[==[" + *text +
                           u"]==])  JsCallback(JsonValue{msg = \"MSG_Echo_DONE\", success = s, param1 = ret1, "
                           u"param2 = ret2, param3 = ret3}) ";
    std::vector<double> ms;
    for (int i = 0; i < 12; ++i) {
      cb.Reset();
      auto t0 = std::chrono::steady_clock::now();
      handler.OnQuery(nullptr, "http://quill-marsh", i, large, true, &cb);
      cb.WaitFirst();
      auto t1 = std::chrono::steady_clock::now();
      cb.WaitEnd();
      if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("bridge handler round trip (no browser), 1 MiB %s: median %.1f ms\n", name, ms[ms.size() / 2]);
  }
  fs::remove_all(root);
  std::fflush(stdout);
  _exit(0);  // the workers are never torn down, as in the launcher
}
