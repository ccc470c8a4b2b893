// The system-named code-page conversion: GBK (936 and the default code
// pages) and UTF-8 (65001) to UTF-16.
#include <cstring>
#include <string>
#include <string_view>

#include "natives/exports_win32_codepage.h"
#include "natives/win32_system.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"

using namespace qm::natives;
using namespace qm::natives::win32;

// A text_len of -1 means NUL-terminated; the NUL is converted as well, so "ab" gives 3 units. A
// text_len of 0, or below -1, is refused. Code pages 0 to 3 and 936 are read as GBK and 65001 as
// UTF-8; any other fails. With wide_len 0 nothing is written and the needed count comes back. A
// buffer that is too small receives nothing and sets the insufficient-buffer error. flags is not
// read.
int32_t MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* text, int32_t text_len, char16_t* wide,
                            int32_t wide_len) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        if (!text || text_len == 0 || text_len < -1 || wide_len < 0 || (wide_len > 0 && !wide)) {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        size_t n = text_len == -1 ? std::strlen(text) + 1 : static_cast<size_t>(text_len);
        std::string_view in(text, n);
        std::u16string result;
        if (code_page == 65001) {
          result = qm::platform::cp::Utf8ToUtf16(in);
        } else if (code_page <= 3 || code_page == 936) {
          result = qm::platform::cp::GbkToUtf16(in);
        } else {
          SetError(kErrorInvalidParameter);
          return 0;
        }
        if (wide_len == 0) return static_cast<int32_t>(result.size());
        if (result.size() > static_cast<size_t>(wide_len)) {
          SetError(kErrorInsufficientBuffer);
          return 0;
        }
        std::memcpy(wide, result.data(), result.size() * sizeof(char16_t));
        return static_cast<int32_t>(result.size());
      },
      [&] { SetError(kErrorInvalidParameter); });
}
