// The developer flag that the browser shares with the scripts' exports (the
// switch texts live in the launch state, runtime/folders.h), and the
// network speed and internet-café questions of the scripts.
#pragma once

#include <cstdint>
#include <string>

namespace qm::natives {

// Set by the scripts (qm_SetInInner); enables the developer menu commands.
bool GetInInner();

// The throughput sample behind qm_get_speed, exposed for tests: the rates
// from two counter readings taken `seconds` apart (the previous rates when no
// whole second has passed).
struct SpeedSample {
  uint32_t received_bits = 0;
  uint32_t sent_bits = 0;
  long long seconds = 0;  // 0: no sample yet
  uint32_t last_recv_rate = 0;
  uint32_t last_send_rate = 0;
};
void UpdateSpeed(SpeedSample& sample, uint32_t received_bits, uint32_t sent_bits, long long now_seconds,
                 uint32_t& recv_rate, uint32_t& send_rate);

// The network's receive and send rates in bytes per second since the last
// call (0 at the first); false when the system's counters cannot be read.
bool NetworkSpeed(uint32_t& recv_rate, uint32_t& send_rate);

// Whether the internet-café service runs (its named mutex exists); when it
// does, the GBK `marker_file` (when given) is created and kept open for the
// life of the process.
bool IsInternetCafe(const std::string& marker_file);

}  // namespace qm::natives
