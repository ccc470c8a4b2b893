/*
 * Answers small system questions. It centres a window using the primary screen's size and finds a
 * running process by executable name by walking the process table. It sums network traffic from
 * the kernel's counters. It also keeps a linear congruential generator whose state each thread
 * holds apart, seeded by ThreadSrand or SeedThreadRandom.
 */
#include "runtime/system.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "platform/codepage.h"
#include "platform/process_table.h"
#include "runtime/export_guard.h"
#include "runtime/hooks.h"

namespace qm::runtime {

namespace {

thread_local unsigned t_rand_state = 1;

}  // namespace

void CenterOnScreen(int* x, int* y, int width, int height) {
  int sw = 0, sh = 0;
  GetPrimaryScreenSize(&sw, &sh);
  // Each coordinate falls to 0 when the window is at least as large as the screen; a 400-wide
  // window on a 1920-wide screen gets x = 960 - 200 = 760.
  if (x) *x = (width / 2 < sw / 2) ? sw / 2 - width / 2 : 0;
  if (y) *y = (height / 2 < sh / 2) ? sh / 2 - height / 2 : 0;
}

bool IsProcessRunning(const std::u16string& exe_name) {
  std::string name = platform::cp::Utf16ToUtf8(exe_name);
  bool found = false;
  platform::ForEachProcess(SIZE_MAX, [&](pid_t pid) {
    std::string exe = platform::ProcessExecutable(pid);
    if (!exe.empty()) {
      size_t slash = exe.rfind('/');
      if (slash != std::string::npos) exe = exe.substr(slash + 1);
    } else {
      // Another user's process: the first word of its command line.
      std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string argv0;
      std::getline(cmd, argv0, '\0');
      size_t slash = argv0.rfind('/');
      exe = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    }
    // The callback answers false at the first match and true otherwise, so found holds the result
    // of the last comparison made.
    found = exe == name;
    return !found;
  });
  return found;
}

bool GetStatisticOfSysNetworkFlow(uint32_t* received, uint32_t* sent) {
  std::ifstream in("/proc/net/dev");
  if (!in || !received || !sent) return false;
  std::string line;
  uint32_t rx = 0, tx = 0;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::string ifname = line.substr(0, colon);
    ifname.erase(0, ifname.find_first_not_of(' '));
    if (ifname == "lo") continue;  // the loopback interface is not counted
    unsigned long long v[16] = {};
    // Field 0 after the colon is received bytes and field 8 is transmitted bytes; a line with
    // fewer than nine numbers is skipped.
    if (std::sscanf(line.c_str() + colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                    &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) < 9)
      continue;
    rx += static_cast<uint32_t>(v[0]);
    tx += static_cast<uint32_t>(v[8]);
  }
  *received = rx * 8u;
  *sent = tx * 8u;
  return true;
}

int ThreadRand() {
  // The C library's classic linear congruential generator, per thread.
  t_rand_state = t_rand_state * 1103515245u + 12345u;
  // From the initial state 1, the first value is 1103527590 / 65536 = 16838, already under 32768.
  return static_cast<int>((t_rand_state / 65536u) % 32768u);
}

void ThreadSrand(unsigned seed) { t_rand_state = seed; }

void SeedThreadRandom() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t counter = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  ThreadSrand(static_cast<unsigned>(counter & 0xFFFFFFFFu) + static_cast<unsigned>(std::time(nullptr)));
}

}  // namespace qm::runtime
