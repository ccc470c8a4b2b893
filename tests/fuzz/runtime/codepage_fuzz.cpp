// Code-page conversions and the path translation point on arbitrary bytes:
// nothing crashes, and the conversions keep their invariants.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codepage.h"
#include "platform/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // GBK in: every byte ends up in at most one unit.
  std::u16string wide = qm::platform::cp::GbkToUtf16(bytes);
  if (wide.size() > bytes.size()) std::abort();
  // Text decoded from GBK without replacements encodes back to the same text.
  std::string gbk = qm::platform::cp::Utf16ToGbk(wide);
  if (qm::platform::cp::GbkToUtf16(gbk) != wide && wide.find(u'\uFFFD') == std::u16string::npos) std::abort();

  // UTF-8 in: the UTF-16 form survives a round trip through UTF-8.
  std::u16string from_utf8 = qm::platform::cp::Utf8ToUtf16(bytes);
  if (qm::platform::cp::Utf8ToUtf16(qm::platform::cp::Utf16ToUtf8(from_utf8)) != from_utf8) std::abort();

  // Bytes as UTF-16 units (lone surrogates included).
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  qm::platform::cp::Utf16ToGbk(units);
  qm::platform::cp::Utf16ToUtf8(units);

  // The path translation point (no file-system walk without the game flag).
  // Every backslash becomes a slash.
  std::string sys = qm::platform::ToSystemPath(bytes);
  if (sys.find('\\') != std::string::npos) std::abort();
  qm::platform::FromSystemPath(sys);
  return 0;
}
