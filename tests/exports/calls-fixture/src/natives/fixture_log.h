// The subsystem's own functions the exports wrap.
#pragma once

#include <cstdint>
#include <string>

namespace qm::natives {

void FixtureLog(const std::string& text);
int32_t FixtureCount();

// Breach: an inline function in a header calls an export.
inline void FixtureLogTwice(const char* text) {
  FixtureLog(text);
  qm_fixture_log(text);
}

}  // namespace qm::natives
