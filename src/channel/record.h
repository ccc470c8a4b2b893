// Records exchanged with the game's client and updater and with a second
// launcher: a 12-byte header (payload length, message type, reserved word;
// little-endian int32) followed by the payload scrambled with the fixed table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::channel {

enum class ChannelMessageType : int32_t {
  LaunchAgain = 1,
  AccountRequest = 2,
  AccountReply = 3,
  VersionRequest = 4,
  VersionInfo = 5,
  StartUpdating = 6,
  UpdaterResponse = 7,
  Report = 8,
  Ping = 9,
  Pong = 10,
  Log = 11,
  Gather = 12,
};

inline constexpr size_t kChannelHeaderSize = 12;
inline constexpr size_t kChannelAccountField = 256;

// The record of one send: header plus the scrambled payload (n + 12 bytes).
std::vector<uint8_t> BuildChannelRecord(int32_t type, const void* payload, size_t n, int32_t reserved = 0);

// Splits a received record. The payload length comes from the byte count
// (count - 12), never from the first field. False when count < 12.
struct ChannelRecordParts {
  int32_t type = 0;
  int32_t reserved = 0;
  std::vector<uint8_t> payload;  // unscrambled
};
bool SplitChannelRecord(const uint8_t* data, size_t count, ChannelRecordParts& out);

// The fields of one message, by type.
struct ChannelMessage {
  ChannelMessageType type = ChannelMessageType::LaunchAgain;
  int32_t product_id = 0;
  int32_t index = 0;                                                 // Ping, Pong (-1 for an updater)
  int64_t counter = 0;                                               // Ping
  int32_t major = 0, minor = 0, others = 0;                          // VersionInfo
  int32_t download = 0, apply = 0, mini_client = 0, error_code = 0;  // Report
  std::u16string wide_text;                                          // VersionInfo text, Report info
  std::string text;                                                  // Log, Gather
  std::string account, password;                                     // AccountReply
};

// The payload bytes (unscrambled) of a message. Texts longer than their field
// (account, password: 255 bytes) are cut.
std::vector<uint8_t> EncodeChannelPayload(const ChannelMessage& m);

// Reads the fields of a payload of the given type. False for an unknown type,
// a payload shorter than the type's fixed fields, or a text with no
// terminator inside the payload; nothing is read past payload + n.
bool DecodeChannelPayload(int32_t type, const uint8_t* payload, size_t n, ChannelMessage& out);

}  // namespace qm::channel
