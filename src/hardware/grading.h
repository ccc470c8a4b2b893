// Quality grade and the graphics feature answers.
#pragma once

#include <cstdint>

#include "hardware/client_info.h"

namespace qm::hardware {

int32_t CalcPerformance(uint32_t vendor, uint32_t device, uint32_t vram_mb, int64_t ram_bytes, int32_t* matched_row);
bool SupportsDx12(const ClientInfo& info);
bool SupportsRayTracing(ClientInfo& info);
bool SupportsPathTracing(ClientInfo& info);
void CheckMeshShader(ClientInfo& info);
bool SupportsMeshShader(const ClientInfo& info);
bool EnableDlss(const ClientInfo& info);

// The new ray-tracing switch (set through the flag exports).
void SetNewRtSwitch(bool on);
bool NewRtSwitch();

}  // namespace qm::hardware
