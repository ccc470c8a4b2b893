// Exports of the resource store.
#pragma once

#include <stdint.h>

#include "platform/export.h"

QM_EXPORT int32_t qm_get_resource(const char* file, char* buff, int32_t len);
QM_EXPORT bool qm_load_resource_file(const char* file);
