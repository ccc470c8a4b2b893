// What the message channel tells about game updaters and clients. The
// launcher's one implementation turns these into page events; the channel
// calls it on its own thread, one record at a time.
#pragma once

#include <cstdint>

namespace qm::channel {

class UpdaterEventSink {
 public:
  virtual void OnVersion(int32_t productId, int32_t major, int32_t minor, int32_t others, const char16_t* text) = 0;
  virtual void OnUpdaterResponse(int32_t productId, bool success) = 0;
  virtual void OnReport(int32_t productId, int32_t download, int32_t apply, int32_t miniClient, int32_t errorCode,
                        const char16_t* info) = 0;
  virtual void OnUpdaterPong(int32_t productId) = 0;
  virtual void OnClientPong(int32_t productId, int32_t index) = 0;
  virtual void OnLog(int32_t productId, const char* text) = 0;
  virtual void OnGather(int32_t productId, const char* text) = 0;

 protected:
  // Sinks live for the whole process; the channel never deletes one.
  ~UpdaterEventSink() = default;
};

}  // namespace qm::channel
