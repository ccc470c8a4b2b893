// The socket exports' parts (the exports are in net/exports_net.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::net {

// When `n` is -1, logs "socket error in <name>: <errno>".
void LogSocketError(const char* name, int n);
// Upper bound of qm_connect's wait for the peer (default 10 s).
void SetConnectTimeout(int milliseconds);
// The descriptor behind a script's socket number (-1 when none); tests.
int SocketDescriptor(uint32_t id);
// How many sockets the scripts hold.
size_t OpenSocketCount();

}  // namespace qm::net
