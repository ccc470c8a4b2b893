// Linux implementations of the system functions that the script modules
// declare through the FFI under their system names (find-file, file
// attributes and moves, full paths and shell folders, module file names,
// code-page conversion, process status and the restart manager). Narrow
// texts are GBK in the launcher's shape; the records keep the system's
// layout (fixed-width fields). One declaration per line (the scripts' cdefs
// are generated from them); the scripts complete the records.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct FILETIME;
struct WIN32_FIND_DATAA;
struct RM_PROCESS_INFO;

QM_EXPORT uint32_t GetLastError(void);
QM_EXPORT void* FindFirstFileA(const char* name, struct WIN32_FIND_DATAA* data);
QM_EXPORT int32_t FindNextFileA(void* find, struct WIN32_FIND_DATAA* data);
QM_EXPORT int32_t FindClose(void* find);
QM_EXPORT uint32_t GetFileAttributesA(const char* name);
QM_EXPORT int32_t MoveFileExA(const char* existing, const char* target, uint32_t flags);
QM_EXPORT uint32_t GetFullPathNameA(const char* name, uint32_t size, char* buffer, char** file_part);
QM_EXPORT int32_t SHGetFolderPathA(void* owner, int32_t folder, void* token, uint32_t flags, char* path);
QM_EXPORT uint32_t GetModuleFileNameA(void* module, char* name, uint32_t size);
QM_EXPORT int32_t PathCanonicalizeA(char* out, const char* path);
QM_EXPORT int32_t MultiByteToWideChar(uint32_t code_page, uint32_t flags, const char* text, int32_t text_len,
                                      char16_t* wide, int32_t wide_len);
QM_EXPORT int32_t EnumProcesses(uint32_t* ids, uint32_t bytes, uint32_t* bytes_returned);
QM_EXPORT void* OpenProcess(uint32_t desired, int32_t inherit, uint32_t pid);
QM_EXPORT int32_t TerminateProcess(void* process, uint32_t exit_code);
QM_EXPORT int32_t GetProcessTimes(void* process, struct FILETIME* creation, struct FILETIME* exit,
                                  struct FILETIME* kernel, struct FILETIME* user);
QM_EXPORT int32_t CompareFileTime(const struct FILETIME* a, const struct FILETIME* b);
QM_EXPORT int32_t QueryFullProcessImageNameA(void* process, uint32_t flags, char* name, uint32_t* size);
QM_EXPORT uint32_t GetModuleFileNameExA(void* process, void* module, char* name, uint32_t size);
QM_EXPORT int32_t CloseHandle(void* handle);
QM_EXPORT void* GetCurrentProcess(void);
QM_EXPORT uint32_t RmStartSession(uint32_t* session, uint32_t flags, char16_t* key);
QM_EXPORT uint32_t RmRegisterResources(uint32_t session, uint32_t files, const char16_t** file_names, uint32_t apps,
                                       void* app_ids, uint32_t services, const char16_t** service_names);
QM_EXPORT uint32_t RmGetList(uint32_t session, uint32_t* needed, uint32_t* count, struct RM_PROCESS_INFO* infos,
                             uint32_t* reboot_reasons);
QM_EXPORT uint32_t RmEndSession(uint32_t session);
QM_EXPORT bool qm_is_kill_protected_folder(const char* dir);
// 0 (SM_CXSCREEN) and 1 (SM_CYSCREEN): the primary screen's width and height;
// any other index 0.
QM_EXPORT int32_t GetSystemMetrics(int32_t index);
