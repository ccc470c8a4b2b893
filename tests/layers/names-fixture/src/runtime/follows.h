// Follows every rule.
#pragma once

#include <atomic>
#include <string>

struct Record {
  int value;
};

class QObject;  // someone else's type

namespace qm::runtime {

enum class Kind { kA, kB };

constexpr int kLimit = 3;
inline const std::string kName = "x";

extern std::atomic<bool> g_ready;

template <typename T>
  requires(sizeof(T) > 1)
T Twice(T value) {
  return value + value;
}

std::string Describe(const std::string& text = {}, int64_t size = int64_t{64} << 20);

namespace detail {

int Helper();

}  // namespace detail

}  // namespace qm::runtime
