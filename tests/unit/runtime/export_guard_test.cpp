#include "runtime/export_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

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

}  // namespace
