#include "runtime/export_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/log.h"
#include "unit/common/test_files.h"

namespace {

// Exports of the test's own, each a barrier around a body that throws, as
// the real exports are written.
int32_t qm_guard_throws_text(int32_t) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t { throw std::runtime_error("disk on fire"); });
}
void* qm_guard_throws_number(const char*) {
  return qm::runtime::ExportBarrier<void*>(nullptr, [&]() -> void* { throw 42; });
}
bool qm_guard_throws_with_steps(int* steps) {
  return qm::runtime::ExportBarrier<bool>(
      false, [&]() -> bool { throw std::length_error("too long"); }, [&] { ++*steps; });
}
void qm_guard_throws_void(void) {
  qm::runtime::ExportBarrier([&] { throw std::bad_alloc(); });
}
void qm_guard_throws_void_with_steps(int* steps) {
  qm::runtime::ExportBarrier([&] { throw std::out_of_range("index 9"); }, [&] { ++*steps; });
}

// The barrier answers the body's answer, or the failure answer when the body
// throws; the failure steps run only then, and a throw from them is dropped.
TEST(ExportBarrier, AnswersAndFailureSteps) {
  int steps = 0;
  auto count = [&] { ++steps; };
  auto count_and_throw = [&] {
    ++steps;
    throw std::runtime_error("steps");
  };
  auto ok = [] { return 7; };
  auto throws = []() -> int { throw std::runtime_error("body"); };

  EXPECT_EQ(qm::runtime::ExportBarrier(-1, ok), 7);
  EXPECT_EQ(qm::runtime::ExportBarrier(-1, throws), -1);
  EXPECT_EQ(qm::runtime::ExportBarrier(-1, ok, count), 7);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(qm::runtime::ExportBarrier(-1, throws, count), -1);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(qm::runtime::ExportBarrier(-1, throws, count_and_throw), -1);
  EXPECT_EQ(steps, 2);
  EXPECT_STREQ(qm::runtime::ExportBarrier<const char*>("", [&]() -> const char* { throw 1; }), "");
}

TEST(ExportBarrier, WithoutAnAnswer) {
  int ran = 0, steps = 0;
  qm::runtime::ExportBarrier([&] { ++ran; });
  qm::runtime::ExportBarrier([&] { ++ran; }, [&] { ++steps; });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(steps, 0);
  qm::runtime::ExportBarrier([&] { throw std::runtime_error("body"); });
  qm::runtime::ExportBarrier([&] { throw std::runtime_error("body"); }, [&] { ++steps; });
  EXPECT_EQ(steps, 1);
  qm::runtime::ExportBarrier([&] { throw std::runtime_error("body"); },
                             [&] {
                               ++steps;
                               throw std::runtime_error("steps");
                             });
  EXPECT_EQ(steps, 2);
}

// A failing body is never silent: the log names the export and the error,
// whatever overload the export uses, and the answer is the failure answer.
TEST(ExportBarrier, LogsTheExportAndTheErrorOfAFailingBody) {
  qm::test::TempDir dir;
  qm_log_pause();
  qm::runtime::GetAppFolders().InitFromExecutablePath(dir.gbk() + "Quillmarsh.exe");
  std::filesystem::create_directories(dir / "cache");
  ASSERT_EQ(qm::runtime::OpenLogFile(qm::runtime::GetAppFolders().CacheFolder()), 1);

  int steps = 0;
  EXPECT_EQ(qm_guard_throws_text(1), -1);
  EXPECT_EQ(qm_guard_throws_number("x"), nullptr);
  EXPECT_FALSE(qm_guard_throws_with_steps(&steps));
  qm_guard_throws_void();
  qm_guard_throws_void_with_steps(&steps);
  EXPECT_EQ(steps, 2);
  qm_log_pause();

  const std::string log = qm::test::ReadFile(dir / "cache/qm_0.log");
  for (const char* line :
       {"qm_guard_throws_text failed: disk on fire", "qm_guard_throws_number failed: an exception of unknown type",
        "qm_guard_throws_with_steps failed: too long", "qm_guard_throws_void failed: std::bad_alloc",
        "qm_guard_throws_void_with_steps failed: index 9"}) {
    EXPECT_NE(log.find(std::string("]:") + line + "\n"), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
