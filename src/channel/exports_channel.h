// Exports of the message channel.
#pragma once

#include "platform/export.h"

QM_EXPORT int32_t qm_ping_client(int32_t productId, int32_t index);
QM_EXPORT int32_t qm_ping_updater(int32_t productId);
