#include "channel/exports_channel.h"

#include "channel/channel.h"

QM_EXPORT int32_t qm_ping_client(int32_t productId, int32_t index) {
  try {
    return PingClient(productId, index);
  } catch (...) {
    return kChannelSendFailed;
  }
}

QM_EXPORT int32_t qm_ping_updater(int32_t productId) {
  try {
    return PingUpdater(productId);
  } catch (...) {
    return kChannelSendFailed;
  }
}
