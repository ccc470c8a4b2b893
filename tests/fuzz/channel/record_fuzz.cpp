// Feeds arbitrary bytes to the parsers of received channel data: the wire
// frame header, the record split and every type's payload decoder, and the
// launcher's dispatcher with a sink that reads every text it is given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "channel/channel.h"

namespace {

class ReadingSink : public qm::channel::UpdaterEventSink {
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
  qm::channel::SetChannelEventSink(&g_sink);
  qm::channel::ChannelFrameHeader h;
  if (qm::channel::ParseChannelFrameHeader(data, size, h)) {
    // The record behind the header is whatever follows, cut to what it claims.
    size_t rest = size - qm::channel::kChannelFrameHeader;
    size_t count = h.byte_count < rest ? h.byte_count : rest;
    std::vector<uint8_t> rec(data + qm::channel::kChannelFrameHeader, data + qm::channel::kChannelFrameHeader + count);
    qm::channel::ChannelRecordParts parts;
    if (qm::channel::SplitChannelRecord(rec.data(), rec.size(), parts)) {
      qm::channel::ChannelSender sender;  // pid 0: never a started program
      qm::channel::DispatchChannelMessage(sender, qm::channel::kLauncherWindowName, parts.type, parts.reserved,
                                          parts.payload.data(), parts.payload.size());
    }
  }
  qm::channel::ChannelRecordParts parts;
  if (qm::channel::SplitChannelRecord(data, size, parts)) {
    for (int32_t type = 0; type <= 13; ++type) {
      qm::channel::ChannelMessage m;
      std::vector<uint8_t> copy = parts.payload;
      qm::channel::DecodeChannelPayload(type, copy.data(), copy.size(), m);
    }
    qm::channel::DispatchChannelMessage(qm::channel::ChannelSender{}, qm::channel::kLauncherWindowName, parts.type,
                                        parts.reserved, parts.payload.data(), parts.payload.size());
  }
  return 0;
}
