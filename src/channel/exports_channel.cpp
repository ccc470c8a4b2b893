/*
 * Exposes the channel's two ping calls as exported functions, each passing its arguments straight
 * to PingClient or PingUpdater inside ExportBarrier, with kChannelSendFailed (4) given to the
 * barrier alongside the call.
 */
#include "channel/exports_channel.h"

#include "channel/channel.h"
#include "runtime/export_guard.h"

QM_EXPORT int32_t qm_ping_client(int32_t productId, int32_t index) {
  return qm::runtime::ExportBarrier<int32_t>(qm::channel::kChannelSendFailed,
                                             [&]() -> int32_t { return qm::channel::PingClient(productId, index); });
}

QM_EXPORT int32_t qm_ping_updater(int32_t productId) {
  return qm::runtime::ExportBarrier<int32_t>(qm::channel::kChannelSendFailed,
                                             [&]() -> int32_t { return qm::channel::PingUpdater(productId); });
}
