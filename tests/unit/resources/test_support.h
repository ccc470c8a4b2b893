// Fixture folders and small file helpers for the resource tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "unit/common/temp_folder.h"
#include "unit/common/test_files.h"

namespace qm::test {

namespace fs = std::filesystem;

// The folder comes from the QM_SOURCE_DIR environment variable when it is set, and otherwise from
// the QM_TEST_SOURCE_DIR value built into the tests.
inline fs::path SourceDir() {
  const char* s = getenv("QM_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(QM_TEST_SOURCE_DIR);
}

// Captures the store's log lines.
struct LogCapture {
  // The mutex and the line list are function-local statics, made on first use and shared by every
  // LogCapture. Observe is passed as a plain function pointer, so it can reach only static state.
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Observe(const char* line) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(line);
  }
  // Clears lines from any earlier capture before registering, so Has and Count see only this
  // capture's lines. The destructor unregisters the observer.
  LogCapture() {
    Clear();
    runtime::SetLogObserverForTesting(&Observe);
  }
  ~LogCapture() { runtime::SetLogObserverForTesting(nullptr); }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  static bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  static size_t Count() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines().size();
  }
};

// A fresh resource folder and cache folder per test; the store points at
// them and has no archive.
class ResourceFolders : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, and the resulting unique folder holds both
  // the resource and cache folders. Both overrides are passed with a trailing slash, and
  // ResetArchive runs last so no archive from an earlier test stays active.
  void SetUp() override {
    std::string tmpl = qm::test::TempPath("qm_res_XXXXXX");
    root_ = mkdtemp(tmpl.data());
    resources_ = root_ / "root";
    cache_ = root_ / "cache";
    fs::create_directories(resources_);
    fs::create_directories(cache_);
    runtime::SetFolderOverridesForTesting(resources_.string() + "/", cache_.string() + "/");
    ResetArchive();
  }
  // The archive is reset before the overrides are cleared. remove_all takes an error_code, so a
  // failed removal does not throw out of TearDown.
  void TearDown() override {
    ResetArchive();
    runtime::SetFolderOverridesForTesting("", "");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Clears the active UI archive, the UI resource path, the revision and the compiled-in-files
  // state, so every test starts from the same store state.
  static void ResetArchive() {
    qm::resources::SetActiveUiArchive(nullptr);
    runtime::SetUiResourcePath("");
    runtime::SetRevision(0);
    qm::resources::ResetCompiledInFilesStayForTesting();
  }

  fs::path root_, resources_, cache_;
};

}  // namespace qm::test
