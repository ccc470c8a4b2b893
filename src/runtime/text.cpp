#include "runtime/text.h"

#include <cstring>

#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"

namespace qm::runtime {

size_t GbkWholePrefix(std::string_view gbk, size_t room) {
  size_t i = 0;
  while (i < gbk.size()) {
    size_t w = GbkCharBytes(gbk, i);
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
  size_t n = text.size() < size ? text.size() : size - 1;
  if (n) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size();
}

bool CopyBounded(char* buffer, size_t size, const char* text) {
  return CopyBounded(buffer, size, text ? std::string_view(text) : std::string_view());
}

bool CopyWhole(char* buffer, int64_t size, std::string_view text) {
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

// The system's UTF-16-to-multibyte call, for the scripts. Code pages 0 to 3
// (the system's own) and 936 are GBK, 65001 is UTF-8; any other fails with 0.
// A length of -1 converts through the terminating zero, which is then part of
// the result. A size of 0 asks for the length only; a buffer too small gives 0.
int32_t WideCharToMultiByteFake(uint32_t code_page, uint32_t flags, const char16_t* wide, int32_t wide_len, char* out,
                                int32_t out_size, const char* default_char, int32_t* used_default) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    if (!wide || wide_len == 0 || wide_len < -1 || out_size < 0 || (out_size > 0 && !out)) return 0;
    size_t n;
    bool with_zero = false;
    if (wide_len == -1) {
      n = 0;
      while (wide[n]) ++n;
      with_zero = true;
    } else {
      n = static_cast<size_t>(wide_len);
    }
    std::u16string_view in(wide, n);
    std::string result;
    if (code_page == 65001) {
      if (default_char || used_default) return 0;  // not allowed for UTF-8
      result = qm::platform::cp::Utf16ToUtf8(in);
    } else if (code_page <= 3 || code_page == 936) {
      bool used = false;
      result = qm::platform::cp::Utf16ToGbk(in, default_char ? *default_char : '?', &used);
      if (used_default) *used_default = used ? 1 : 0;
    } else {
      return 0;
    }
    if (with_zero) result.push_back('\0');
    if (out_size == 0) return static_cast<int32_t>(result.size());
    if (result.size() > static_cast<size_t>(out_size)) return 0;
    std::memcpy(out, result.data(), result.size());
    return static_cast<int32_t>(result.size());
  });
}
