// The sibling game's channel file: a 16-byte head marker at offset 0, the
// channel number (little-endian int32) at offset 32 and a 16-byte tail marker
// in the file's last 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qm::natives {

using ChannelMarker = std::array<unsigned char, 16>;

const ChannelMarker& ChannelHeadMarker();
// The head's first byte, then its last six bytes, then its bytes 2 to 10.
const ChannelMarker& ChannelTailMarker();

enum class ChannelRead { kOk, kOpenFailed, kBadContent };

// Reads the channel number: kOpenFailed when the file cannot be opened,
// kBadContent on any read, seek or marker mismatch.
ChannelRead ReadChannelFile(const std::string& path, int32_t* channel);

// Writes a channel file of 64 bytes (for the installer side and tests).
bool WriteChannelFile(const std::string& path, int32_t channel);

}  // namespace qm::natives
