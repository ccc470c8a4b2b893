// Feeds arbitrary bytes to the parsers of received channel data: the wire
// frame header, the record split and every type's payload decoder, and the
// launcher's dispatcher with a sink that reads every text it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "channel/channel.h"

namespace {

class ReadingSink : public UpdaterEventSink {
 public:
  size_t total = 0;
  void OnVersion(int32_t, int32_t, int32_t, int32_t, const char16_t* t) override { Wide(t); }
  void OnUpdaterResponse(int32_t, bool) override {}
  void OnReport(int32_t, int32_t, int32_t, int32_t, int32_t, const char16_t* t) override { Wide(t); }
  void OnUpdaterPong(int32_t) override {}
  void OnClientPong(int32_t, int32_t) override {}
  void OnLog(int32_t, const char* t) override { total += std::strlen(t); }
  void OnGather(int32_t, const char* t) override { total += std::strlen(t); }

 private:
  void Wide(const char16_t* t) {
    while (*t++) ++total;
  }
};

ReadingSink g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetChannelEventSink(&g_sink);
  ChannelFrameHeader h;
  if (ParseChannelFrameHeader(data, size, h)) {
    // The record behind the header is whatever follows, cut to what it claims.
    size_t rest = size - kChannelFrameHeader;
    size_t count = h.byte_count < rest ? h.byte_count : rest;
    std::vector<uint8_t> rec(data + kChannelFrameHeader, data + kChannelFrameHeader + count);
    ChannelRecordParts parts;
    if (SplitChannelRecord(rec.data(), rec.size(), parts)) {
      ChannelSender sender;  // pid 0: never a started program
      DispatchChannelMessage(sender, kLauncherWindowName, parts.type, parts.reserved, parts.payload.data(),
                             parts.payload.size());
    }
  }
  ChannelRecordParts parts;
  if (SplitChannelRecord(data, size, parts)) {
    for (int32_t type = 0; type <= 13; ++type) {
      ChannelMessage m;
      std::vector<uint8_t> copy = parts.payload;
      DecodeChannelPayload(type, copy.data(), copy.size(), m);
    }
    DispatchChannelMessage(ChannelSender{}, kLauncherWindowName, parts.type, parts.reserved, parts.payload.data(),
                           parts.payload.size());
  }
  return 0;
}
