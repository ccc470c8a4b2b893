/*
 * Builds and splits channel records and encodes and decodes the per-type payloads inside them. On
 * the sending side EncodeChannelPayload makes plain payload bytes and BuildChannelRecord puts the
 * 12-byte header in front and XORs only the payload with the fixed table; on the receiving side
 * SplitChannelRecord undoes the table and DecodeChannelPayload reads the fields for the record's
 * type. Integers are read and written byte by byte with shifts, so the wire form is little-endian
 * whatever the host order. Only the fixed table is applied here, never the salt.
 */
#include "channel/record.h"

#include <cstring>

#include "channel/machine_id.h"

namespace qm::channel {

namespace {

// The caller must already have sized v to hold at + 4 bytes; 0x01020304 is written as 04 03 02 01.
void PutI32(std::vector<uint8_t>& v, size_t at, int32_t x) {
  uint32_t u = static_cast<uint32_t>(x);
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(u >> (8 * i));
}

void PutI64(std::vector<uint8_t>& v, size_t at, int64_t x) {
  uint64_t u = static_cast<uint64_t>(x);
  for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(u >> (8 * i));
}

int32_t GetI32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t(p[i]) << (8 * i);
  // The cast keeps the sign, so bytes FF FF FF FF read back as -1.
  return static_cast<int32_t>(u);
}

int64_t GetI64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= uint64_t(p[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

// Appends UTF-16LE code units followed by a two-byte zero terminator: u"A" adds 41 00 00 00.
void PutWide(std::vector<uint8_t>& v, const std::u16string& s) {
  for (char16_t c : s) {
    v.push_back(uint8_t(c & 0xff));
    v.push_back(uint8_t(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
}

// A NUL-terminated 8-bit text that starts at p and ends before end.
bool GetNarrow(const uint8_t* p, const uint8_t* end, std::string& out) {
  // An empty range (p not below end) fails without calling memchr, and so does a text that reaches
  // end with no NUL.
  const void* nul = p < end ? std::memchr(p, 0, size_t(end - p)) : nullptr;
  if (!nul) return false;
  out.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
  return true;
}

// A UTF-16 text of whole code units ending in a zero unit before end.
bool GetWide(const uint8_t* p, const uint8_t* end, std::u16string& out) {
  std::u16string s;
  // A lone trailing byte is never read, and running out before a zero unit fails; out is set only
  // on success.
  while (end - p >= 2) {
    char16_t c = char16_t(p[0] | (p[1] << 8));
    if (c == 0) {
      out = std::move(s);
      return true;
    }
    s.push_back(c);
    p += 2;
  }
  return false;
}

}  // namespace

std::vector<uint8_t> BuildChannelRecord(int32_t type, const void* payload, size_t n, int32_t reserved) {
  // The vector starts zero-filled; with n of 0 the record is just the 12-byte header.
  std::vector<uint8_t> rec(kChannelHeaderSize + n);
  PutI32(rec, 0, static_cast<int32_t>(n));
  PutI32(rec, 4, type);
  PutI32(rec, 8, reserved);
  if (n) {
    std::memcpy(rec.data() + kChannelHeaderSize, payload, n);
    // Only the payload is scrambled; the three header words stay plain.
    XorWithFixedTable(rec.data() + kChannelHeaderSize, n);
  }
  return rec;
}

bool SplitChannelRecord(const uint8_t* data, size_t count, ChannelRecordParts& out) {
  // A count of exactly 12 gives an empty payload and true; the length field at offset 0 is never
  // read.
  if (!data || count < kChannelHeaderSize) return false;
  out.type = GetI32(data + 4);
  out.reserved = GetI32(data + 8);
  out.payload.assign(data + kChannelHeaderSize, data + count);
  XorWithFixedTable(out.payload.data(), out.payload.size());
  return true;
}

std::vector<uint8_t> EncodeChannelPayload(const ChannelMessage& m) {
  std::vector<uint8_t> v;
  switch (m.type) {
    case ChannelMessageType::LaunchAgain:
    case ChannelMessageType::AccountRequest:
      break;
    case ChannelMessageType::AccountReply: {
      // Two zero-filled 256-byte fields, one for account and one for password, so each copied text
      // is always followed by at least one NUL.
      v.assign(2 * kChannelAccountField, 0);
      // At most 255 bytes are copied: a 300-byte account keeps its first 255 bytes, and byte 255
      // stays zero.
      size_t a = m.account.size() < kChannelAccountField ? m.account.size() : kChannelAccountField - 1;
      size_t p = m.password.size() < kChannelAccountField ? m.password.size() : kChannelAccountField - 1;
      std::memcpy(v.data(), m.account.data(), a);
      std::memcpy(v.data() + kChannelAccountField, m.password.data(), p);
      break;
    }
    case ChannelMessageType::VersionRequest:
    case ChannelMessageType::StartUpdating:
    case ChannelMessageType::UpdaterResponse:
      v.resize(4);
      PutI32(v, 0, m.product_id);
      break;
    case ChannelMessageType::VersionInfo:
      v.resize(16);
      PutI32(v, 0, m.product_id);
      PutI32(v, 4, m.major);
      PutI32(v, 8, m.minor);
      PutI32(v, 12, m.others);
      // The wide text follows the 16 fixed bytes, so u"1.0" makes a payload of 16 + 6 + 2 = 24
      // bytes.
      PutWide(v, m.wide_text);
      break;
    case ChannelMessageType::Report:
      v.resize(20);
      PutI32(v, 0, m.product_id);
      PutI32(v, 4, m.download);
      PutI32(v, 8, m.apply);
      PutI32(v, 12, m.mini_client);
      PutI32(v, 16, m.error_code);
      PutWide(v, m.wide_text);
      break;
    case ChannelMessageType::Ping:
      v.resize(16);
      PutI32(v, 0, m.product_id);
      PutI32(v, 4, m.index);
      // The 64-bit counter takes bytes 8 to 15.
      PutI64(v, 8, m.counter);
      break;
    case ChannelMessageType::Pong:
      v.resize(8);
      PutI32(v, 0, m.product_id);
      PutI32(v, 4, m.index);
      break;
    case ChannelMessageType::Log:
    case ChannelMessageType::Gather:
      // The one extra zero byte ends the text; a text with an embedded NUL decodes only up to that
      // NUL.
      v.assign(4 + m.text.size() + 1, 0);
      PutI32(v, 0, m.product_id);
      std::memcpy(v.data() + 4, m.text.data(), m.text.size());
      break;
  }
  return v;
}

bool DecodeChannelPayload(int32_t type, const uint8_t* payload, size_t n, ChannelMessage& out) {
  // A null payload is accepted only when n is 0, which passes for the types with no payload and
  // fails the length checks of every other type.
  if (!payload && n) return false;
  const uint8_t* end = payload + n;
  ChannelMessage m;
  // Any integer is cast; values outside the enum fall to the default case and fail.
  m.type = static_cast<ChannelMessageType>(type);
  switch (m.type) {
    case ChannelMessageType::LaunchAgain:
    case ChannelMessageType::AccountRequest:
      // These types take any payload, including one with extra bytes, and read nothing from it.
      break;
    case ChannelMessageType::AccountReply:
      if (n < 2 * kChannelAccountField) return false;
      // Each field must hold its NUL within its own 256 bytes; bytes after it are ignored.
      if (!GetNarrow(payload, payload + kChannelAccountField, m.account)) return false;
      if (!GetNarrow(payload + kChannelAccountField, payload + 2 * kChannelAccountField, m.password)) return false;
      break;
    case ChannelMessageType::VersionRequest:
    case ChannelMessageType::StartUpdating:
    case ChannelMessageType::UpdaterResponse:
      if (n < 4) return false;
      m.product_id = GetI32(payload);
      break;
    case ChannelMessageType::VersionInfo:
      if (n < 16) return false;
      m.product_id = GetI32(payload);
      m.major = GetI32(payload + 4);
      m.minor = GetI32(payload + 8);
      m.others = GetI32(payload + 12);
      // The text may run up to the payload's end; bytes after its zero unit are ignored.
      if (!GetWide(payload + 16, end, m.wide_text)) return false;
      break;
    case ChannelMessageType::Report:
      if (n < 20) return false;
      m.product_id = GetI32(payload);
      m.download = GetI32(payload + 4);
      m.apply = GetI32(payload + 8);
      m.mini_client = GetI32(payload + 12);
      m.error_code = GetI32(payload + 16);
      if (!GetWide(payload + 20, end, m.wide_text)) return false;
      break;
    case ChannelMessageType::Ping:
      // Any bytes past the 16 fixed ones are ignored.
      if (n < 16) return false;
      m.product_id = GetI32(payload);
      m.index = GetI32(payload + 4);
      m.counter = GetI64(payload + 8);
      break;
    case ChannelMessageType::Pong:
      if (n < 8) return false;
      m.product_id = GetI32(payload);
      m.index = GetI32(payload + 4);
      break;
    case ChannelMessageType::Log:
    case ChannelMessageType::Gather:
      if (n < 4) return false;
      m.product_id = GetI32(payload);
      if (!GetNarrow(payload + 4, end, m.text)) return false;
      break;
    default:
      return false;
  }
  // out is assigned only here, so every failing path leaves it unchanged.
  out = std::move(m);
  return true;
}

}  // namespace qm::channel
