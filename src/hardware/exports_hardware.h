// Hardware exports for the scripts.
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_get_client_info(char* clientinfo, int32_t len);
QM_EXPORT void qm_get_client_key(char* key, int32_t len);
QM_EXPORT void qm_get_mac_str(char* mac, int32_t len);
QM_EXPORT void qm_do_get_client_info(void);
QM_EXPORT int32_t qm_get_display_memory(void);
QM_EXPORT int32_t qm_get_physical_memory(void);
QM_EXPORT void qm_get_os_version(int32_t* major, int32_t* minor, int32_t* build);
QM_EXPORT bool qm_is_os_wow64(void);
QM_EXPORT bool qm_IsInWine(void);
QM_EXPORT int32_t qm_getRarIrPerf(void);
QM_EXPORT int32_t qm_getGpuVenderType(void);
QM_EXPORT const char* qm_get_gpu_description(void);
QM_EXPORT const char* qm_get_gpu_driver_version(void);
QM_EXPORT const char* qm_get_date_str(void);
QM_EXPORT const char* qm_get_gpu_menufacturer(void);
QM_EXPORT void qm_get_memory_status(int32_t* dwMemory, uint64_t* totalPhys, uint64_t* availPhys,
                                    uint64_t* totalPageFile, uint64_t* availPageFile, uint64_t* totalVirtual,
                                    uint64_t* availVirtual, uint64_t* availExtendedVirtual);
QM_EXPORT void qm_sse_avx_support(bool* sseSupportted, bool* sse2Supportted, bool* sse3Supportted,
                                  bool* ssse3Supportted, bool* sse4_1Supportted, bool* sse4_2Supportted,
                                  bool* sse4aSupportted, bool* sse5Supportted, bool* avxSupportted);
QM_EXPORT int32_t qm_enum_display(int32_t size, int32_t* width, int32_t* height, int32_t* frequency, int32_t* bits);
QM_EXPORT int32_t qm_ku_enum_display(int32_t size, int32_t* width, int32_t* height);
QM_EXPORT void qm_read_card_config(const char* filename);
QM_EXPORT int32_t qm_calc_performance(uint32_t VendorID, uint32_t DeviceID, uint32_t DisplayMemoryLocalizedSize,
                                      int64_t PhysicalMemory);
QM_EXPORT bool qm_is_support_dx12(void);
QM_EXPORT bool qm_is_support_rt(void);
QM_EXPORT bool qm_is_support_pt(void);
QM_EXPORT void qm_check_meshshader(void);
QM_EXPORT bool qm_IsSupportMeshShader(void);
QM_EXPORT bool qm_enable_dlss2(void);
QM_EXPORT bool qm_can_dual_channel(void);
QM_EXPORT void qm_get_memory_info(int32_t* speed, int32_t* type);
QM_EXPORT void qm_clear_dx_cache(void);
