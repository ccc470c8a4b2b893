// The system-named functions the script modules declare through the FFI:
// the restart manager (which processes hold given files). Narrow texts are GBK in the launcher's shape; records keep
// the system's layout. One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct RM_PROCESS_INFO;

// Starts a restart-manager session, *session its number, key its text; 0 when started, else an error code.
QM_EXPORT uint32_t RmStartSession(uint32_t* session, uint32_t flags, char16_t* key);
// Adds file_names to the session (applications, services ignored); 0 when added, else an error code.
QM_EXPORT uint32_t RmRegisterResources(uint32_t session, uint32_t files, const char16_t** file_names, uint32_t apps,
                                       void* app_ids, uint32_t services, const char16_t** service_names);
// Lists the processes holding the session's files into infos (*count room in, written out); 0, else an error.
QM_EXPORT uint32_t RmGetList(uint32_t session, uint32_t* needed, uint32_t* count, struct RM_PROCESS_INFO* infos,
                             uint32_t* reboot_reasons);
// Ends the session; 0 when ended, else a system error code for an unknown session.
QM_EXPORT uint32_t RmEndSession(uint32_t session);
