/*
 * Resolves IPv4 addresses with c-ares in three ways: through an ordered table of DNS servers with
 * a process-wide cache of successes, through the system's servers or an override list, and as a
 * check of one given server. The table, the override and the time-out share one mutex; setters and
 * LoadDnsSettings change them, and lookups copy them under the lock and query without it. Each
 * query builds its own channel, drives it on the calling thread with RunAresLoop and destroys it.
 */
#include "net/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "net/exports_net.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace qm::net {
namespace {

// The publisher has no DNS servers of its own here: its two entries are
// empty texts, which convert to no address, so those queries fail at once
// and the public resolvers are asked.
const std::vector<std::string> kBuiltIn = {
    "", "", "8.8.8.8", "208.67.222.222", "208.67.220.220", "114.114.114.114", "8.8.4.4",
};

// One lock for the table, the system-server override and the time-out; one
// for the cache. Lookups copy what they need and run without either.
std::mutex g_table_lock;
// The setters only overwrite entries and never change the size, so the table always holds as many
// entries as kBuiltIn.
std::vector<std::string> g_table = kBuiltIn;
// Empty means AresLookup keeps the system's configured servers.
std::string g_ares_servers;
// Per-query time-out in milliseconds; SetDnsQueryTimeout puts 2000 back for zero or less.
int g_timeout_ms = 2000;

std::mutex g_cache_lock;
std::map<std::string, std::string>* g_cache = nullptr;  // made at the first lookup, kept to the end

bool g_ares_ready = false;
int g_ares_init_status = ARES_SUCCESS;
std::once_flag g_ares_once;

// c-ares is initialised once for the process; a failure is not tried again.
int AresLibrary() {
  std::call_once(g_ares_once, [] {
    g_ares_init_status = ares_library_init(ARES_LIB_INIT_ALL);
    g_ares_ready = g_ares_init_status == ARES_SUCCESS;
  });
  return g_ares_init_status;
}

uint32_t Millis(std::chrono::steady_clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Drives one channel until it has nothing left to do (poll, never select).
void RunAresLoop(ares_channel channel) {
  for (;;) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The mask has a read and a write bit for each of the channel's sockets; only sockets with a
    // bit set are polled.
    int mask = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (!events) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    if (n == 0) break;
    timeval tv{};
    timeval* wait = ares_timeout(channel, nullptr, &tv);
    // The wait is c-ares' next time-out, or 1000 ms when none is pending; for example, 1 s and
    // 500000 us give 1500 ms.
    int ms = wait ? static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) : 1000;
    int ready = poll(fds, n, ms);
    if (ready <= 0) {
      // On a poll time-out or error, passing no sockets lets c-ares handle expired queries so the
      // loop moves on.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // An error or hang-up is handed to c-ares as both readable and writable so that it notices
      // the broken socket.
      ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }
}

// "ip" or "ip:port" as c-ares' server list of one; false when it is not an
// IPv4 address.
bool ServerCsv(const std::string& server, std::string& csv) {
  std::string ip = server;
  std::string port;
  size_t colon = server.find(':');
  if (colon != std::string::npos) {
    ip = server.substr(0, colon);
    port = server.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  csv = port.empty() ? ip : ip + ":" + port;
  return true;
}

struct QueryResult {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<unsigned char> answer;
};

// One A query of `host` against `server` only.
bool QueryOneServer(const std::string& host, const std::string& server, int timeout_ms, std::string& out) {
  std::string csv;
  if (!ServerCsv(server, csv)) return false;
  if (AresLibrary() != ARES_SUCCESS) return false;
  ares_options options{};
  // The name is taken as given, with no search domains or host aliases, in one try of timeout_ms;
  // lookups "b" asks DNS only, never the hosts file.
  options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  options.timeout = timeout_ms;
  options.tries = 1;
  char lookups[] = "b";
  options.lookups = lookups;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS) {
    return false;
  }
  bool ok = false;
  // This channel talks to the one given server only, never to the system's list.
  if (ares_set_servers_ports_csv(channel, csv.c_str()) == ARES_SUCCESS) {
    QueryResult result;
    ares_query(
        channel, host.c_str(), 1 /* class IN */, 1 /* type A */,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* r = static_cast<QueryResult*>(arg);
          r->done = true;
          r->status = status;
          // The answer is copied because abuf belongs to c-ares and is gone once the callback
          // returns.
          if (status == ARES_SUCCESS && abuf && alen > 0) r->answer.assign(abuf, abuf + alen);
        },
        &result);
    RunAresLoop(channel);
    uint32_t address = 0;
    if (result.status == ARES_SUCCESS &&
        LastAddressRecord(result.answer.data(), result.answer.size(), address) == DnsAnswer::kAddress) {
      in_addr a{htonl(address)};
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &a, text, sizeof text)) {
        out = text;
        ok = true;
      }
    }
  }
  ares_destroy(channel);
  return ok;
}

}  // namespace

const std::vector<std::string>& BuiltInDnsServers() { return kBuiltIn; }

namespace {
std::vector<std::string> SplitCsv(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Example: "a, b,,c" gives "a", "b", "" and "c"; an empty text gives one empty item, and a
  // trailing comma adds an empty last item.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string SettingOrVariable(const char* key, const char* variable) {
  // A non-empty environment variable wins over the stored setting.
  if (const char* env = std::getenv(variable); env && *env) return env;
  return runtime::GetSetting(key, "", 1024);
}
}  // namespace

void LoadDnsSettings() {
  std::string servers = SettingOrVariable("DnsServers", "QM_DNS_SERVERS");
  // Only a non-empty text changes anything, so an unset value keeps what is already in effect.
  if (!servers.empty()) {
    SetDnsServerTable(SplitCsv(servers));
    runtime::LogPrintf("dns servers from the settings: %s", servers.c_str());
  }
  std::string ares = SettingOrVariable("AresServers", "QM_ARES_SERVERS");
  if (!ares.empty()) {
    SetAresServers(ares);
    runtime::LogPrintf("system lookups go to: %s", ares.c_str());
  }
}

void SetDnsServerTable(const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  // The table starts again from the built-in list and the given entries overlay it in order, with
  // extras past its size dropped; two given servers replace entries 0 and 1, and entries 2 to 6
  // stay built-in.
  g_table = kBuiltIn;
  for (size_t i = 0; i < servers.size() && i < kBuiltIn.size(); ++i) g_table[i] = servers[i];
}

std::vector<std::string> DnsServerTable() {
  std::lock_guard<std::mutex> lock(g_table_lock);
  return g_table;
}

void SetAresServers(const std::string& csv) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  g_ares_servers = csv;
}

void SetDnsQueryTimeout(int milliseconds) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  g_timeout_ms = milliseconds > 0 ? milliseconds : 2000;
}

void ClearDnsCacheForTest() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  delete g_cache;
  g_cache = nullptr;
}

bool ResolveIpWithFallback(const std::string& host, std::string& out) {
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    // The cache is checked first and only successes are stored, so a host that failed is queried
    // again on every call.
    if (g_cache) {
      auto it = g_cache->find(host);
      if (it != g_cache->end()) {
        out = it->second;
        return true;
      }
    } else {
      g_cache = new std::map<std::string, std::string>;
    }
  }
  std::vector<std::string> table;
  int timeout_ms;
  {
    std::lock_guard<std::mutex> lock(g_table_lock);
    // The table is copied under the lock so that the slow queries below run without it and a
    // concurrent setter cannot change the list mid-lookup.
    table = g_table;
    timeout_ms = g_timeout_ms;
  }
  auto tick = std::chrono::steady_clock::now();
  bool ok = false;
  std::string address;
  // Servers are tried in table order until one answers with an address; a text that is not an IPv4
  // address fails at once inside QueryOneServer.
  for (int i = 0; i < kDnsServerCount && !ok; ++i) {
    ok = QueryOneServer(host, table[static_cast<size_t>(i)], timeout_ms, address);
    // tick is reset after each query, so each line shows that server's own time.
    runtime::LogPrintf("resolveip query time[%d]:%s, %u", i, host.c_str(), Millis(tick));
    tick = std::chrono::steady_clock::now();
  }
  if (ok) {
    out = address;
    std::lock_guard<std::mutex> lock(g_cache_lock);
    // ClearDnsCacheForTest may have deleted the cache while the queries ran, so it is made again
    // here.
    if (!g_cache) g_cache = new std::map<std::string, std::string>;
    (*g_cache)[host] = address;
  }
  runtime::LogPrintf("resolveip get time:%s, %u", host.c_str(), Millis(tick));
  return ok;
}

}  // namespace qm::net

using namespace qm::net;

namespace qm::net {

namespace {
struct AresTarget {
  std::string* address;
};
}  // namespace

int32_t AresLookup(const std::string& host, std::string& address) {
  int init = AresLibrary();
  if (init != ARES_SUCCESS) {
    static std::once_flag logged;
    // Logged once for the process, since every later call gets the same failed status.
    std::call_once(logged, [&] { runtime::LogPrintf("ares_library_init: %s\n", ares_strerror(init)); });
    return -1;
  }
  ares_channel channel = nullptr;
  int rc = ares_init_options(&channel, nullptr, 0);
  if (rc != ARES_SUCCESS) {
    runtime::LogPrintf("ares_init_options: %s\n", ares_strerror(rc));
    return -1;
  }
  std::string servers;
  {
    std::lock_guard<std::mutex> lock(g_table_lock);
    servers = g_ares_servers;
  }
  // A set override replaces the configured servers; an override that c-ares cannot parse fails the
  // call before any query.
  if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
    runtime::LogPrintf("ares_init_options: %s\n", "bad server list");
    ares_destroy(channel);
    return -1;
  }
  AresTarget target{&address};
  ares_gethostbyname(
      channel, host.c_str(), AF_INET,
      [](void* arg, int status, int, hostent* entry) {
        auto* t = static_cast<AresTarget*>(arg);
        // On failure the caller's address is left as it was.
        if (status != ARES_SUCCESS || !entry) {
          runtime::LogPrintf("Failed to lookup %s\n", ares_strerror(status));
          return;
        }
        if (entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0]) {
          const auto* b = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
          char text[22];
          // Only the first IPv4 address is taken; 22 bytes hold the 15 characters of the longest
          // dotted address and its NUL.
          std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
          *t->address = text;
        }
      },
      &target);
  RunAresLoop(channel);
  ares_destroy(channel);
  // 0 once the lookup has run, whether an address was found or not.
  return 0;
}

void ReplaceDnsServers(const std::array<std::optional<std::string>, 3>& given) {
  std::lock_guard<std::mutex> lock(g_table_lock);
  for (size_t i = 0; i < given.size(); ++i) {
    if (!given[i]) continue;
    // A replacement has room for 63 characters; a longer text is refused.
    if (given[i]->size() > 63) {
      runtime::LogPrintf("dns server %zu not replaced: text too long", i);
      continue;
    }
    g_table[i] = *given[i];
  }
}

bool CheckDnsServer(const std::string& server, const std::string& host) {
  int timeout_ms;
  {
    std::lock_guard<std::mutex> lock(g_table_lock);
    // Only the time-out comes from the shared state; the check bypasses the table and the cache
    // and stores nothing.
    timeout_ms = g_timeout_ms;
  }
  std::string address;
  return QueryOneServer(host, server, timeout_ms, address);
}

}  // namespace qm::net
