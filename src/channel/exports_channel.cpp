#include "channel/exports_channel.h"

#include "channel/channel.h"
#include "runtime/export_guard.h"

QM_EXPORT int32_t qm_ping_client(int32_t productId, int32_t index) {
  return ExportBarrier<int32_t>(kChannelSendFailed, [&]() -> int32_t {
    return PingClient(productId, index);
  });
}

QM_EXPORT int32_t qm_ping_updater(int32_t productId) {
  return ExportBarrier<int32_t>(kChannelSendFailed, [&]() -> int32_t {
    return PingUpdater(productId);
  });
}
