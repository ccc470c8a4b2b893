// Desktop entries found on the player's disk are read with the shortcut
// reader: any bytes parse without fault, and what was read writes back into
// an entry that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "natives/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::natives::Shortcut s;
  if (!qm::natives::ParseDesktopEntry(text, &s)) return 0;
  qm::natives::Shortcut back;
  if (!qm::natives::ParseDesktopEntry(qm::natives::BuildDesktopEntry(s), &back)) abort();
  if (back.target != s.target || back.args != s.args || back.working_dir != s.working_dir) abort();
  return 0;
}
