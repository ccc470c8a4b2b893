// Small questions to the system: running processes, the network counters,
// the primary screen, and the per-thread random generator of the scripts.
#pragma once

#include <cstdint>
#include <string>

namespace qm::runtime {

// Top-left corner that centres a width x height window on the primary screen.
void CenterOnScreen(int* x, int* y, int width, int height);

// Whether a running process has exactly this executable file name.
bool IsProcessRunning(const std::u16string& exe_name);

// Sums of the received and sent octet counters of the network interfaces
// (loopback left out), times 8, in wrapping 32-bit arithmetic.
bool GetStatisticOfSysNetworkFlow(uint32_t* received, uint32_t* sent);

// The calling thread's random generator (0 to 32767, as rand() gives);
// qm_srand seeds it.
int ThreadRand();
void ThreadSrand(unsigned seed);
// Seeds this thread's generator from the monotonic clock and the time.
void SeedThreadRandom();

}  // namespace qm::runtime
