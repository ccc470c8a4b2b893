// The log's escaping on arbitrary bytes: what it gives holds no control
// byte (but the line breaks that ended the text), no 0xFF and no GBK lead
// byte without its trail, so no text makes a line of its own however the
// file is read; printable ASCII stays as it is.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string out = qm::runtime::EscapeLogText(bytes);
  if (out.size() < bytes.size() || out.size() > bytes.size() * 4) std::abort();
  // Only the line breaks that ended the text are left, at the end.
  size_t body = out.size();
  while (body > 0 && out[body - 1] == '\n') --body;
  for (size_t i = 0; i < body; ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F || c == 0xFF) std::abort();
    if (c >= 0x81 && c <= 0xFE) {
      if (i + 1 >= body) std::abort();
      const auto t = static_cast<unsigned char>(out[i + 1]);
      if (t < 0x40 || t == 0x7F || t == 0xFF) std::abort();
      ++i;
    }
  }
  // Printable ASCII comes back unchanged.
  bool plain = true;
  for (unsigned char c : bytes) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain && out != bytes) std::abort();
  // UTF-16 units: no control unit is left.
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  std::u16string wide = qm::runtime::EscapeLogText(units);
  while (!wide.empty() && wide.back() == u'\n') wide.pop_back();
  for (char16_t u : wide)
    if (u < 0x20 || u == 0x7F) std::abort();
  return 0;
}
