// Hardware exports for the scripts.
#pragma once

#include <cstdint>

#include "platform/export.h"

// Copies the hardware summary line (cut to len) into clientinfo; 1 when written, 0 for a null buffer or len <= 0.
QM_EXPORT int32_t qm_get_client_info(char* clientinfo, int32_t len);
// Copies the client key text (cut to len with its NUL) into key; nothing written for a null key or len <= 0.
QM_EXPORT void qm_get_client_key(char* key, int32_t len);
// Copies the MAC address text into mac only when it fits with its NUL in len; else the buffer stays untouched.
QM_EXPORT void qm_get_mac_str(char* mac, int32_t len);
// Collects the hardware record again on the calling worker; no answer.
QM_EXPORT void qm_do_get_client_info(void);
// The chosen adapter's display memory as recorded; 0 when unknown or on failure.
QM_EXPORT int32_t qm_get_display_memory(void);
// The physical memory in MiB (truncated); 0 when unknown or on failure.
QM_EXPORT int32_t qm_get_physical_memory(void);
// Writes the system's major, minor and build numbers; nothing written unless all three pointers are given.
QM_EXPORT void qm_get_os_version(int32_t* major, int32_t* minor, int32_t* build);
// Whether the recorded system is a 32-bit one on 64 bits; false here (nothing sets it) and on failure.
QM_EXPORT bool qm_is_os_wow64(void);
// Whether the record says the launcher runs in a compatibility layer; false here (nothing sets it) and on failure.
QM_EXPORT bool qm_IsInWine(void);
// The recorded ray-tracing level (3); 0 on failure.
QM_EXPORT int32_t qm_getRarIrPerf(void);
// The chosen adapter's maker: 1 for vendor 0x1002, 2 for 0x8086, 0 for any other (and on failure).
QM_EXPORT int32_t qm_getGpuVenderType(void);
// The chosen adapter's description, a text kept by the process; "" when none or on failure.
QM_EXPORT const char* qm_get_gpu_description(void);
// The chosen adapter's driver version, a text kept by the process; "" when none or on failure.
QM_EXPORT const char* qm_get_gpu_driver_version(void);
// The chosen adapter's driver date, a text kept by the process; "" when none or on failure.
QM_EXPORT const char* qm_get_date_str(void);
// The chosen adapter's maker name, a text kept by the process; "" when none or on failure.
QM_EXPORT const char* qm_get_gpu_menufacturer(void);
// Writes the memory load (percent) and the physical, page-file and virtual sizes; nothing when a pointer is null.
QM_EXPORT void qm_get_memory_status(int32_t* dwMemory, uint64_t* totalPhys, uint64_t* availPhys,
                                    uint64_t* totalPageFile, uint64_t* availPageFile, uint64_t* totalVirtual,
                                    uint64_t* availVirtual, uint64_t* availExtendedVirtual);
// Writes whether the processor has SSE to SSE5 and AVX, one flag each; nothing written when a pointer is null.
QM_EXPORT void qm_sse_avx_support(bool* sseSupportted, bool* sse2Supportted, bool* sse3Supportted,
                                  bool* ssse3Supportted, bool* sse4_1Supportted, bool* sse4_2Supportted,
                                  bool* sse4aSupportted, bool* sse5Supportted, bool* avxSupportted);
// Fills up to size display modes of the primary display; the count written, -1 when an array is null, 0 on failure.
QM_EXPORT int32_t qm_enum_display(int32_t size, int32_t* width, int32_t* height, int32_t* frequency, int32_t* bits);
// Fills up to size distinct adjusted resolutions, smallest first; the count, -1 for a null array, 0 on failure.
QM_EXPORT int32_t qm_ku_enum_display(int32_t size, int32_t* width, int32_t* height);
// Replaces the card tables from filename (built-in ones when unreadable); a null name is logged and does nothing.
QM_EXPORT void qm_read_card_config(const char* filename);
// The quality level 0 (low) to 4 (highest) for the given adapter ids, display memory and physical memory; 0 on failure.
QM_EXPORT int32_t qm_calc_performance(uint32_t VendorID, uint32_t DeviceID, uint32_t DisplayMemoryLocalizedSize,
                                      int64_t PhysicalMemory);
// Whether the chosen adapter supports DirectX 12 as the card tables say; false on failure.
QM_EXPORT bool qm_is_support_dx12(void);
// Whether the machine qualifies for ray tracing; false on failure.
QM_EXPORT bool qm_is_support_rt(void);
// Whether the machine qualifies for path tracing; false on failure.
QM_EXPORT bool qm_is_support_pt(void);
// Probes the chosen adapter for mesh shaders (read by qm_IsSupportMeshShader); no answer.
QM_EXPORT void qm_check_meshshader(void);
// Whether the last probe found mesh shaders usable; false before a probe and on failure.
QM_EXPORT bool qm_IsSupportMeshShader(void);
// Whether the chosen adapter qualifies for DLSS 2 (never an AMD one); false on failure.
QM_EXPORT bool qm_enable_dlss2(void);
// Whether pairing equal memory modules would give dual channel (writes a gather line); false on failure.
QM_EXPORT bool qm_can_dual_channel(void);
// Writes the memory speed and memory type code from the firmware tables; nothing written when a pointer is null.
QM_EXPORT void qm_get_memory_info(int32_t* speed, int32_t* type);
// Empties the graphics driver's shader cache folder; no answer.
QM_EXPORT void qm_clear_dx_cache(void);
