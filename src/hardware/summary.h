// The one-line hardware summary, the "client_info.log" file and the text of
// qm_get_client_info.
#pragma once

#include <string>

#include "hardware/client_info.h"

namespace qm::hardware {

// "os=...; memory=...; ...; device=...;" (at most 1023 characters).
std::string FormatClientSummary(const ClientInfo& info);

// The text of "client_info.log" (at most 9999 bytes, lines ending "\n").
std::string ClientInfoLogText(const ClientInfo& info);

// Writes "client_info.log" in the current folder, lines ending CR LF;
// failures are not reported.
void WriteClientInfoLog(const ClientInfo& info);

// summary + "; disksize=%d; disknum=%s; macaddr=%s".
std::string FormatClientInfoText(const ClientInfo& info);

}  // namespace qm::hardware
