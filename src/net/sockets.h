// The socket exports' parts (the exports are in net/exports_net.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::net {

// When `n` is -1, logs "socket error in <name>: <errno>".
void LogSocketError(const char* name, int n);
// Upper bound of qm_connect's wait for the peer (default 10 s).
void SetConnectTimeout(int milliseconds);
// A blocking TCP connection to `ip` (dotted IPv4) and `port`, waited for up
// to the connect time-out: the new socket's number, or none (logged).
std::optional<uint32_t> ConnectSocket(const std::string& ip, uint16_t port);
// A TCP socket bound to `ip` and `port`, listening with a backlog of one.
std::optional<uint32_t> ListenSocket(const std::string& ip, uint16_t port);
// The next waiting connection of a listening socket, without waiting: none
// when no peer is waiting or on a failure.
std::optional<uint32_t> AcceptSocket(uint32_t server);
// Whether a socket can be read (or written) now, without waiting.
bool SocketReadable(uint32_t socket);
bool SocketWritable(uint32_t socket);
// Shuts one direction (0 read, 1 write, 2 both) of a socket down.
bool ShutdownSocket(uint32_t socket, int32_t how);
// Lets go of a socket number; the descriptor closes once no call uses it.
bool CloseSocket(uint32_t socket);
// The descriptor behind a script's socket number (-1 when none); tests.
int SocketDescriptor(uint32_t id);
// How many sockets the scripts hold.
size_t OpenSocketCount();

}  // namespace qm::net
