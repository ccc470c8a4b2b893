// The in-process HTTP/1.1 endpoint on 127.0.0.1 that answers the engine's
// requests for "http://quill-marsh/..." and "http://quill-marsh-cache/..."
// (the engine maps both host names to this port). Every request must carry
// the per-run secret in the header kResourceSecretHeader, else 403.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm::resources {

inline constexpr char kResourceSecretHeader[] = "X-Quill-Marsh-Key";

class ResourceEndpoint {
 public:
  ResourceEndpoint();
  ~ResourceEndpoint();
  ResourceEndpoint(const ResourceEndpoint&) = delete;
  ResourceEndpoint& operator=(const ResourceEndpoint&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts serving; makes a fresh
  // random secret. True when running (also when it already was).
  bool Start();
  void Stop();
  bool running() const;
  uint16_t port() const;
  // The secret the engine adds to every request for the two hosts.
  std::string secret() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The launcher's one endpoint, for the engine layer.
ResourceEndpoint& SharedResourceEndpoint();

// For the engine layer: start (idempotent) and read the port and secret the
// host-resolver rules and the request interceptor need. Port 0: not running.
bool StartResourceEndpoint();
// Stops it (its server threads and the sweeper), after the engine is shut
// down: nothing of it runs while the process's static state is destroyed.
void StopResourceEndpoint();
uint16_t ResourceEndpointPort();
std::string ResourceEndpointSecret();
const char* ResourceSecretHeaderName();
// The engine switch value that maps both host names to the endpoint:
// "MAP quill-marsh 127.0.0.1:PORT, MAP quill-marsh-cache 127.0.0.1:PORT"
// (for "host-resolver-rules"); empty when the endpoint is not running.
std::string ResourceHostResolverRules();

}  // namespace qm::resources
