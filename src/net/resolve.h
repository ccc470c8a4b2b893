// The launcher's own host resolution: seven DNS servers asked one after
// another (c-ares, straight to the server, no system resolver), answers kept
// for the rest of the process; and one lookup through the system's servers.
//
// The server table is a setting: "DnsServers" of "setting.ini" (section
// Global), or the environment variable QM_DNS_SERVERS for one run: up to
// seven comma-separated "ip" or "ip:port" texts replacing the built-in
// entries in order. "AresServers" / QM_ARES_SERVERS likewise replace the
// system's servers for qm_ares_query. Tests point both at fake servers on
// loopback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/dns_answer.h"

namespace qm::net {

constexpr int kDnsServerCount = 7;

// The built-in table, by index.
const std::vector<std::string>& BuiltInDnsServers();
// Reads the two settings (or their environment overrides). Start-up.
void LoadDnsSettings();
// Replaces the first entries of the table (up to seven); for tests and the
// setting. An empty vector restores the built-in table.
void SetDnsServerTable(const std::vector<std::string>& servers);
std::vector<std::string> DnsServerTable();
// Replaces the system's servers for the one-off lookup (empty: the system's).
void SetAresServers(const std::string& csv);
// Per-server time-out of the table lookups, in milliseconds (default 2000).
void SetDnsQueryTimeout(int milliseconds);
// Empties the cache (tests only; the launcher never does).
void ClearDnsCacheForTest();

// The lookup behind qm_resolve_ip: the cached text, else the first server
// that answers, the last A record of its answer section.
bool ResolveIpWithFallback(const std::string& host, std::string& out);

// One IPv4 lookup of `host` through c-ares (its servers the scripts' c-ares
// list when one was set): `address` gets the first address in dotted form
// when the lookup succeeds. -1 when the library or channel cannot start,
// else 0, also when nothing was found.
int32_t AresLookup(const std::string& host, std::string& address);
// Replaces the first three servers of the scripts' table, each one given;
// a text longer than 63 characters is refused (logged).
void ReplaceDnsServers(const std::array<std::optional<std::string>, 3>& given);
// Whether the DNS server `server` answers an address for `host` within the
// query time-out.
bool CheckDnsServer(const std::string& server, const std::string& host);

}  // namespace qm::net
