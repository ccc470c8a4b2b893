// Exports of the network services, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_curl_download_file(const char* url, const char* file, void (*f)(int32_t percent, double dlnow), int32_t timeout, const char* host, const char* user_agent);
QM_EXPORT int32_t qm_curl_get(const char* url, int32_t timeout, const char* resolve, char** content, int32_t* length);
QM_EXPORT void qm_free(char* p);
