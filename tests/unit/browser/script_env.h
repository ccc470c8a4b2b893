// A script host as the launcher starts it, for the bridge's tests: six
// workers running the packed start-up scripts from the compiled-in UI
// resources, an empty resource folder (plus the loose files a test puts
// there) and a private cache folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "browser/lua_bridge.h"
#include "platform/path.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "scripthost/thread_set.h"
#include "unit/common/temp_folder.h"
#include "unit/common/test_files.h"
#include "unit/scripthost/recording_callback.h"

namespace qm::browser::testing {

namespace fs = std::filesystem;
using scripthost::testing::Answer;
using scripthost::testing::Recording;

using qm::test::ReadFile;
using qm::test::WriteFile;

inline fs::path SourceDir() {
  const char* s = getenv("QM_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(".");
}

inline std::string ToUtf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The process's one script host for a test binary.
class ScriptEnv {
 public:
  static ScriptEnv& Get() {
    static ScriptEnv* env = new ScriptEnv;  // lives until the process ends
    return *env;
  }

  fs::path root() const { return root_; }
  fs::path resources() const { return root_ / "res"; }
  fs::path cache() const { return root_ / "bin" / "cache"; }
  std::string Log() const { return ReadFile(cache() / "qm_0.log"); }

  // Runs code on worker `index` as a page query and waits for the end of
  // the query; returns every answer.
  std::vector<Answer> Run(int32_t index, const std::string& code) {
    Recording cb;
    int32_t r = set_->Post(index, cb.get(), false, false, code.data(), static_cast<int32_t>(code.size()));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(scripthost::testing::Eventually([&] { return cb->ended(); })) << "no end of query on worker " << index;
    return cb->answers();
  }

  // The answers' texts before the run reply (what the code sent itself).
  std::vector<std::string> Sent(int32_t index, const std::string& code) {
    std::vector<std::string> out;
    for (const Answer& a : Run(index, code)) {
      if (!a.success) break;
      out.push_back(ToUtf8(a.text));
    }
    if (!out.empty()) out.pop_back();  // the run reply
    return out;
  }

  scripthost::ThreadSet* set() { return set_; }

 private:
  ScriptEnv() {
    std::string tmpl = qm::test::TempPath("qm_bridge_XXXXXX");
    root_ = mkdtemp(tmpl.data());
    // The workers stay until the process ends (as in the launcher); the
    // folder goes when it does.
    static fs::path* removed_at_exit = new fs::path(root_);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*removed_at_exit, ec);
    });
    fs::create_directories(resources());
    fs::create_directories(cache());
    // A loose module under the resource folder wins over the packed one.
    WriteFile(resources() / "ui/lua/scan.lua", "return { loose = true }\n");
    runtime::GetAppFolders().InitFromExecutablePath(platform::FromSystemPath((root_ / "bin" / "test.exe").string()));
    runtime::GetAppFolders().SetResourceFolder(platform::FromSystemPath(resources().string()) + "\\");
    resources::ResourceTable::Construct();
    runtime::OpenLogFile(runtime::GetAppFolders().CacheFolder());
    scripthost::SetScriptLoader(&browser::LoadScriptFromResources);
    set_ = new scripthost::ThreadSet;
    scripthost::g_thread_set = set_;
    set_->Init(scripthost::kWorkerCount);
  }

  fs::path root_;
  scripthost::ThreadSet* set_ = nullptr;
};

}  // namespace qm::browser::testing
