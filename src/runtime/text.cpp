/*
 * Implements GBK-aware cuts, bounded copies into callers' buffers, trimming and hex digit parsing.
 * GbkWholePrefix steps by GbkCharBytes, so a cut never lands inside a double-byte character.
 */
#include "runtime/text.h"

#include <cstring>

#include "platform/codepage.h"
#include "runtime/export_guard.h"

namespace qm::runtime {

size_t GbkWholePrefix(std::string_view gbk, size_t room) {
  size_t i = 0;
  while (i < gbk.size()) {
    size_t w = GbkCharBytes(gbk, i);
    // With "a" followed by one double-byte character, a room of 2 stops at 1 rather than keep half
    // the character.
    if (i + w > room) break;
    i += w;
  }
  return i;
}

std::string Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool CopyBounded(char* buffer, size_t size, std::string_view text) {
  if (!buffer || size == 0) return false;
  // Size 4 and "hello" give "hel" and false; size 6 gives the whole text and true.
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

bool CopyBounded(char* buffer, size_t size, const char* text) {
  return CopyBounded(buffer, size, text ? std::string_view(text) : std::string_view());
}

bool CopyWhole(char* buffer, int64_t size, std::string_view text) {
  // The text must take at most size - 1 bytes, so "hello" fits a size of 6 but not 5.
  if (!buffer || text.empty() || size <= 0 || text.size() >= uint64_t(size)) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qm::runtime
