// Named channel endpoints: the Linux form of the message-only windows that
// exchange copy-data records. One name is one Unix-domain stream socket in the
// user's channel folder; an endpoint exists while its owner listens on it.
// Every record is one connection: the sender writes a frame (sender name,
// data word, record) and waits at most 1000 ms for the one-byte
// acknowledgement, which the receiver gives as soon as it holds the whole
// record, before handling it. Each endpoint takes records in on one thread,
// reading up to 64 senders side by side (each has 1000 ms for its whole
// frame; one more pushes out the oldest), and handles them on another (its
// channel thread), in arrival order.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::channel {

// The folder holding the endpoints: $QM_CHANNEL_DIR when set (tests use their
// own so that they never meet a running launcher), else "channel" in the
// user's runtime folder (UserRuntimeFolder, platform/named_mutex.h), private
// to the user. Empty when it cannot be made. Read once, on first use.
std::string ChannelFolder();
std::string ChannelEndpointPath(const std::string& name);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A connection is served only when its peer runs under this process's user.
bool IsPeerUserAllowed(const PeerCredentials& peer);

// What the receiver knows of one record's sender: the endpoint name it gave
// as its own (empty for none) and the kernel's credentials of its connection.
struct ChannelSender {
  std::string window;
  PeerCredentials peer;
};

// Called on the endpoint's own thread for every record of 12 bytes or more,
// one at a time in arrival order; the payload is already unscrambled.
using ChannelDispatcher = std::function<void(const ChannelSender& sender, const std::string& self, int32_t type,
                                             int32_t reserved, const uint8_t* payload, size_t n)>;

// Send and create results.
enum ChannelResult : int {
  kChannelOk = 0,
  kChannelNoTarget = 1,
  kChannelForeignSender = 2,
  kChannelOwnTarget = 3,
  kChannelSendFailed = 4,
  kChannelExists = 5,
  kChannelThreadFailed = 6,
  kChannelPeerMissing = 7,
  kChannelOwnMissing = 8,
};

// Creates the endpoint and starts its threads (never joined): 0, 5 when the
// name is taken, 6 when the endpoint or its thread cannot be made.
int CreateChannelWindow(const std::string& name, ChannelDispatcher dispatcher);

// Like CreateChannelWindow, but nothing ever accepts: senders connect and time
// out. For test peers that play a program that hangs.
int CreateSilentChannelWindow(const std::string& name);

// True when a live endpoint of that name exists (an empty name finds nothing).
bool FindChannelWindow(const std::string& name);
// True when this process created the endpoint.
bool IsOwnChannelWindow(const std::string& name);

// Sends one record synchronously and waits at most timeout_ms for the
// acknowledgement. sender is this process's endpoint name or empty.
// 0 sent and acknowledged; 1 no target; 2 sender not one of ours; 3 target is
// ours; 4 failure or time-out. accept_target, when given, must approve the
// target's credentials before anything is written (else 4).
int SendChannelMessage(const std::string& sender, const std::string& target, int32_t type, const void* payload,
                       size_t n, int timeout_ms = 1000,
                       const std::function<bool(const PeerCredentials&)>& accept_target = nullptr);

// Sends a prebuilt frame body (any bytes as the record, even malformed ones),
// for test peers. Same results as SendChannelMessage.
int SendRawChannelRecord(const std::string& sender, const std::string& target, const void* record, size_t count,
                         int timeout_ms = 1000);

// The wire frame of one record. Exposed for the parser fuzz target.
inline constexpr uint32_t kChannelFrameMagic = 0x52434d51;  // "QMCR"
inline constexpr size_t kChannelFrameHeader = 16;
inline constexpr size_t kChannelMaxRecord = 1 << 20;
inline constexpr size_t kChannelMaxSenderName = 255;
struct ChannelFrameHeader {
  uint32_t sender_length = 0;
  uint32_t data_word = 0;
  uint32_t byte_count = 0;
};
bool ParseChannelFrameHeader(const uint8_t* p, size_t n, ChannelFrameHeader& out);

}  // namespace qm::channel
