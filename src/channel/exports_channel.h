// Exports of the message channel.
#pragma once

#include "platform/export.h"

// Pings client window index of productId; 7 no client window, 8 no own window, else 0 (answered, unanswered or failed).
QM_EXPORT int32_t qm_ping_client(int32_t productId, int32_t index);
// Pings the updater of productId; 0 when it answers, 4 when not within 1000 ms, 7 no updater window, 8 no own window.
QM_EXPORT int32_t qm_ping_updater(int32_t productId);
