// Breaks every rule, one line each.
#pragma once

#include <atomic>
#include <mutex>

using namespace std;

void GlobalHelper();

namespace qm {

int BareQm();

}  // namespace qm

namespace qm::runtime {

struct WrongFolder {};

}  // namespace qm::runtime

namespace qm::platform {

extern std::atomic<bool> s_flag;
extern thread_local int g_depth;

}  // namespace qm::platform
