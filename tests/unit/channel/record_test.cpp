/*
 * Exercises the channel's record codec from both ends. Each sample message is encoded to a
 * payload, wrapped by BuildChannelRecord behind a 12-byte header with the payload scrambled, then
 * split and decoded back to an equal message. Hand-built payloads pin the fixed byte layouts and
 * the decoder's refusal of short or unterminated input. A last group checks the 16-byte frame
 * header parser's limits.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "channel/endpoint.h"
#include "channel/machine_id.h"
#include "channel/record.h"
#include "services/channel/sample_messages.h"

namespace {

// Fields are compared one by one so that a failing round trip names the field that differs.
void ExpectSameMessage(const qm::channel::ChannelMessage& a, const qm::channel::ChannelMessage& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.product_id, b.product_id);
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(a.counter, b.counter);
  EXPECT_EQ(a.major, b.major);
  EXPECT_EQ(a.minor, b.minor);
  EXPECT_EQ(a.others, b.others);
  EXPECT_EQ(a.download, b.download);
  EXPECT_EQ(a.apply, b.apply);
  EXPECT_EQ(a.mini_client, b.mini_client);
  EXPECT_EQ(a.error_code, b.error_code);
  EXPECT_TRUE(a.wide_text == b.wide_text);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.account, b.account);
  EXPECT_EQ(a.password, b.password);
}

TEST(ChannelRecord, EveryTypeRoundTrips) {
  for (const qm::channel::ChannelMessage& m : SampleChannelMessages()) {
    SCOPED_TRACE(static_cast<int>(m.type));
    std::vector<uint8_t> payload = qm::channel::EncodeChannelPayload(m);
    // 77 goes into the reserved word and must come back unchanged in parts.reserved below.
    std::vector<uint8_t> rec = qm::channel::BuildChannelRecord(int32_t(m.type), payload.data(), payload.size(), 77);
    ASSERT_EQ(rec.size(), payload.size() + qm::channel::kChannelHeaderSize);
    // Header: payload length, type, reserved word, little-endian.
    int32_t n, type;
    std::memcpy(&n, rec.data(), 4);
    std::memcpy(&type, rec.data() + 4, 4);
    EXPECT_EQ(size_t(n), payload.size());
    EXPECT_EQ(type, int32_t(m.type));
    // The payload travels scrambled with the fixed table.
    if (!payload.empty()) {
      std::vector<uint8_t> wire(rec.begin() + qm::channel::kChannelHeaderSize, rec.end());
      // XOR with the same table is its own inverse, so scrambling the wire bytes once more must
      // give back the plain payload.
      qm::channel::XorWithFixedTable(wire.data(), wire.size());
      EXPECT_EQ(wire, payload);
    }
    qm::channel::ChannelRecordParts parts;
    // Splitting yields the type, the reserved word and the payload already unscrambled, since it
    // is compared with the plain encoding.
    ASSERT_TRUE(qm::channel::SplitChannelRecord(rec.data(), rec.size(), parts));
    EXPECT_EQ(parts.type, int32_t(m.type));
    EXPECT_EQ(parts.reserved, 77);
    EXPECT_EQ(parts.payload, payload);
    qm::channel::ChannelMessage back;
    ASSERT_TRUE(qm::channel::DecodeChannelPayload(parts.type, parts.payload.data(), parts.payload.size(), back));
    ExpectSameMessage(back, m);
  }
}

TEST(ChannelRecord, FixedPayloadLayouts) {
  qm::channel::ChannelMessage reply;
  reply.type = qm::channel::ChannelMessageType::AccountReply;
  reply.account = std::string(300, 'a');
  reply.password = "pw";
  std::vector<uint8_t> p = qm::channel::EncodeChannelPayload(reply);
  // An account reply is always 512 bytes: account in bytes 0 to 255, password from byte 256. The
  // 300-character account keeps 255 'a' at 0 to 254 and a NUL at 255.
  ASSERT_EQ(p.size(), 512u);
  EXPECT_EQ(p[254], 'a');
  EXPECT_EQ(p[255], 0);  // cut to 255 bytes and terminated in its half
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.data()) + 256), "pw");

  qm::channel::ChannelMessage ping;
  ping.type = qm::channel::ChannelMessageType::Ping;
  ping.product_id = 0x01020304;
  ping.index = -1;
  ping.counter = 0;
  p = qm::channel::EncodeChannelPayload(ping);
  // Ping is 16 bytes of little-endian words: 0x01020304 becomes 4,3,2,1, index -1 becomes four
  // 0xff, and counter and the last word are zero.
  EXPECT_EQ(p, (std::vector<uint8_t>{4, 3, 2, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}));

  qm::channel::ChannelMessage log;
  log.type = qm::channel::ChannelMessageType::Log;
  log.product_id = 6;
  log.text = "abc";
  p = qm::channel::EncodeChannelPayload(log);
  // Log is the product id word, then the text with its NUL: 4 + 3 + 1 = 8 bytes.
  EXPECT_EQ(p, (std::vector<uint8_t>{6, 0, 0, 0, 'a', 'b', 'c', 0}));

  qm::channel::ChannelMessage ver;
  ver.type = qm::channel::ChannelMessageType::VersionInfo;
  ver.wide_text = u"\u4e2d";
  p = qm::channel::EncodeChannelPayload(ver);
  // Version info is four words (16 bytes), then UTF-16LE text with a two-byte terminator. U+4E2D
  // is stored as 0x2d, 0x4e, then 0, 0, giving 20 bytes.
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[16], 0x2d);
  EXPECT_EQ(p[17], 0x4e);
  EXPECT_EQ(p[18], 0);
  EXPECT_EQ(p[19], 0);
}

TEST(ChannelRecord, LengthComesFromByteCount) {
  const uint8_t payload[] = {6, 0, 0, 0, 'h', 'i', 0};
  std::vector<uint8_t> rec =
      qm::channel::BuildChannelRecord(int32_t(qm::channel::ChannelMessageType::Log), payload, sizeof payload);
  // This turns the length field into 0x7f0000ff, yet the payload size still comes from the byte
  // count: 19 - 12 = 7.
  rec[0] = 0xff;  // a lying first field changes nothing
  rec[3] = 0x7f;
  qm::channel::ChannelRecordParts parts;
  ASSERT_TRUE(qm::channel::SplitChannelRecord(rec.data(), rec.size(), parts));
  EXPECT_EQ(parts.payload.size(), sizeof payload);
  // Counts below the 12-byte header are refused; exactly 12 is a valid record with an empty
  // payload.
  for (size_t count : {size_t(0), size_t(1), size_t(11)})
    EXPECT_FALSE(qm::channel::SplitChannelRecord(rec.data(), count, parts));
  ASSERT_TRUE(qm::channel::SplitChannelRecord(rec.data(), 12, parts));
  EXPECT_TRUE(parts.payload.empty());
}

// Each int is cast to a byte, keeping its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

TEST(ChannelRecord, DecodeRefusesShortAndUnterminated) {
  // no_nul_account has no NUL in either half. no_nul_password ends the account at byte 0 but
  // leaves the password half without a terminator.
  std::vector<uint8_t> no_nul_account(512, 'a');
  std::vector<uint8_t> no_nul_password(512, 'p');
  no_nul_password[0] = 0;
  // Types 1 and 2 decode whatever their payload. The others need a minimum size and terminated
  // text: version info fails at 19 bytes (half a UTF-16 unit) and passes at 20; a report fails at
  // 19 and passes at 22 zero bytes.
  struct Case {
    const char* what;
    int32_t type;
    std::vector<uint8_t> payload;
    bool ok;
  } cases[] = {
      {"unknown 0", 0, {}, false},
      {"unknown 13", 13, Bytes({1, 2, 3, 4}), false},
      {"unknown -1", -1, {}, false},
      {"launch again ignores payload", 1, Bytes({9, 9}), true},
      {"account request ignores payload", 2, {}, true},
      {"account reply short", 3, std::vector<uint8_t>(511, 0), false},
      {"account reply full", 3, std::vector<uint8_t>(512, 0), true},
      {"account without terminator", 3, no_nul_account, false},
      {"password without terminator", 3, no_nul_password, false},
      {"version request short", 4, Bytes({1, 0, 0}), false},
      {"version info short", 5, std::vector<uint8_t>(15, 0), false},
      {"version info no text", 5, std::vector<uint8_t>(16, 0), false},
      {"version info half unit", 5, Bytes({1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 0}), false},
      {"version info text", 5, Bytes({1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 0, 0}), true},
      {"updater response", 7, Bytes({1, 0, 0, 0}), true},
      {"report short", 8, std::vector<uint8_t>(19, 0), false},
      {"report empty info", 8, std::vector<uint8_t>(22, 0), true},
      {"report unterminated", 8, std::vector<uint8_t>(30, 'x'), false},
      {"ping short", 9, std::vector<uint8_t>(15, 0), false},
      {"pong short", 10, std::vector<uint8_t>(7, 0), false},
      {"pong", 10, std::vector<uint8_t>(8, 0), true},
      {"log empty text", 11, Bytes({1, 0, 0, 0, 0}), true},
      {"log no text", 11, Bytes({1, 0, 0, 0}), false},
      {"log unterminated", 11, Bytes({1, 0, 0, 0, 'a', 'b'}), false},
      {"gather unterminated", 12, Bytes({1, 0, 0, 0, 'x'}), false},
  };
  for (const Case& c : cases) {
    qm::channel::ChannelMessage m;
    // An exact-size heap copy, so that the sanitizers see any read past it.
    std::vector<uint8_t> copy = c.payload;
    // An empty case passes nullptr with size 0, so types 1 and 2 must decode without touching the
    // pointer.
    EXPECT_EQ(qm::channel::DecodeChannelPayload(c.type, copy.empty() ? nullptr : copy.data(), copy.size(), m), c.ok)
        << c.what;
  }
}

TEST(ChannelFrame, HeaderParse) {
  // Writes magic, sender, a free word and the byte count in host order into a 16-byte header.
  auto header = [](uint32_t magic, uint32_t sender, uint32_t word, uint32_t count) {
    std::vector<uint8_t> h(16);
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, &sender, 4);
    std::memcpy(h.data() + 8, &word, 4);
    std::memcpy(h.data() + 12, &count, 4);
    return h;
  };
  // Sender 255 passes and 256 fails; a count of kChannelMaxRecord passes and one more fails; a
  // wrong magic or only 15 bytes fail. Word values 0 and 5 are both accepted.
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {header(qm::channel::kChannelFrameMagic, 9, 0, 12), true},
      {header(qm::channel::kChannelFrameMagic, 0, 5, 0), true},
      {header(qm::channel::kChannelFrameMagic, 255, 0, qm::channel::kChannelMaxRecord), true},
      {header(qm::channel::kChannelFrameMagic, 256, 0, 12), false},
      {header(qm::channel::kChannelFrameMagic, 0, 0, qm::channel::kChannelMaxRecord + 1), false},
      {header(0x12345678, 0, 0, 12), false},
      {std::vector<uint8_t>(15, 0), false},
  };
  for (const Case& c : cases) {
    qm::channel::ChannelFrameHeader h;
    EXPECT_EQ(qm::channel::ParseChannelFrameHeader(c.bytes.data(), c.bytes.size(), h), c.ok);
  }
}

}  // namespace
