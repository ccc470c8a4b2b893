/*
 * Holds the process's single ClientInfo record and the helpers that turn a finished collection
 * into its summary fields: bounded field copies, digit-only parsing, splitting the version text,
 * and the RTX-series test used for the chosen card.
 */
#include "hardware/client_info.h"

#include <cstring>
#include <stdexcept>

#include "hardware/hw_base.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace qm::hardware {

ClientInfo& GetClientInfo() {
  static ClientInfo info;
  return info;
}

void ClientInfo::Reset() {
  memory = 0;
  graphicDesc[0] = manufacture[0] = graphicChip[0] = processDesc[0] = 0;
  vendor = device = 0;
  // Reset touches only the summary fields, the memory size, IsFoundInList (set back to true) and
  // hasRtx40Card; the readers overwrite most of the other fields.
  IsFoundInList = true;
  hasRtx40Card = false;
}

void CopyField(char (&field)[256], const std::string& text) {
  runtime::CopyBounded(field, sizeof field,
                       std::string_view(text).substr(0, runtime::GbkWholePrefix(text, sizeof field - 1)));
}

int32_t ParseDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stoi(text);  // throws on an empty text or an overflow
}

void FillOldInfo(ClientInfo& info) {
  try {
    const std::string& v = info.osVersion;
    size_t p1 = v.find('.');
    size_t p2 = p1 + 1;  // wraps to 0 without a dot
    if (p2 < v.size()) p2 = v.find('.', p1 + 1);
    // For "10.0.19045": p1 = 2 and p2 = 4, so the major version is 10, the minor 0 and the build
    // 19045; a non-digit part gives 0, and an empty part throws into the catch below.
    if (p1 < v.size()) info.osMajor = static_cast<uint32_t>(ParseDigits(v.substr(0, p1)));
    if (p2 < v.size()) info.osMinor = ParseDigits(v.substr(p1 + 1, p2 - p1 - 1));
    if (p2 + 1 < v.size()) info.osBuild = ParseDigits(v.substr(p2 + 1));
    info.dmemory = static_cast<uint32_t>(info.totalMemoryMB);
    if (info.chosenCard >= 0 && static_cast<size_t>(info.chosenCard) < info.videoCards.size()) {
      const VideoCard& c = info.videoCards[info.chosenCard];
      // Whole 256-byte fields are copied, terminators included; without a valid chosenCard, these
      // fields stay as Reset left them, and the RTX tests below then see an empty description.
      std::memcpy(info.manufacture, c.AdapterCompatibility, 256);
      std::memcpy(info.graphicChip, c.Name, 256);
      std::memcpy(info.graphicDesc, c.Description, 256);
      info.vendor = c.VendorID;
      info.device = c.DeviceID;
    }
    info.chosenIsRtx30 = IsRtxSeries(info.graphicDesc, "30");
    info.chosenIsRtx40 = IsRtxSeries(info.graphicDesc, "40");
    qm::runtime::LogLine("success fill oldinfo");
  } catch (...) {
    qm::runtime::LogLine("failed to fill oldinfo");
  }
}

bool IsRtxSeries(const char* description, const char* series) {
  if (!description || !series || std::strlen(series) != 2) return false;
  const char* p = description;
  // For "GeForce RTX 4060 Ti", d is "4060": the series "40" matches, the third digit 6 is within
  // 5-9, the fourth is 0 and no fifth digit follows, so the result is true; "RTX 4000" fails the
  // 5-9 test. The digit loop stops at the first non-digit, so no read passes the terminator.
  while ((p = std::strstr(p, "RTX ")) != nullptr) {
    const char* d = p + 4;
    bool is_digit4 = true;
    for (int i = 0; i < 4; ++i) {
      if (d[i] < '0' || d[i] > '9') {
        is_digit4 = false;
        break;
      }
    }
    if (is_digit4 && d[0] == series[0] && d[1] == series[1] && d[2] >= '5' && d[2] <= '9' && d[3] == '0' &&
        !(d[4] >= '0' && d[4] <= '9')) {
      return true;
    }
    p += 4;
  }
  return false;
}

}  // namespace qm::hardware
