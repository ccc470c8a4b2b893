// Breaks the rules in a source file.
#include "platform/breaks.h"

namespace {

int Local() { return 1; }

}  // namespace

namespace qm::platform {

std::atomic<bool> s_flag{false};
thread_local int g_depth = 0;
std::mutex lock;
const char* name = "mutable pointer to constant text";

}  // namespace qm::platform
