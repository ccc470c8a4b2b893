// An export header: the export and the C record it takes stay global.
#pragma once

#include "platform/export.h"

struct Record;

QM_EXPORT int32_t qm_read_record(struct Record* record);
