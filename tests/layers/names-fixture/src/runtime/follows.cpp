// Follows every rule.
#include "runtime/follows.h"

#include <mutex>

#include "runtime/exports_runtime.h"

extern "C" char** environ;  // the C library's

namespace sh = qm::runtime;

namespace qm::runtime {

std::atomic<bool> g_ready{false};

namespace {

std::mutex g_mutex;
int g_count = 0;
thread_local int t_depth = 0;
const char* const kFormat = "%d";
constexpr char kSeparator = '\'';

}  // namespace

std::string Describe(const std::string& text, int64_t size) {
  static int calls = 0;  // function state is not file state
  ++calls;
  return text + std::to_string(size);
}

}  // namespace qm::runtime

int32_t qm_read_record(Record* record) { return record ? sh::detail::Helper() : 0; }
