// Where the publisher's services are reached, and the options every transfer
// handle of the launcher gets.
//
// The service host names come from the scripts' table (SERVICE_HOSTS in
// ui/lua/init.lua, turned into service_hosts.inc at build time). Two
// settings of "setting.ini", section "Global", point them elsewhere:
//   ServiceHosts   "address:port" that every service host name connects to
//                  (the request keeps the name: Host header, TLS server name
//                  and certificate check);
//   ServiceCAFile  a PEM file of authorities trusted besides the system's.
// The environment variables QM_SERVICE_HOSTS and QM_SERVICE_CA_FILE, when
// set, take the place of the settings for one run (tools/run.sh).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::net {

// The scripts' table of service hosts: {kind, host name}, in table order.
const std::vector<std::pair<std::string, std::string>>& ServiceHostTable();
// The host name of one kind ("api", "token", ...); empty for an unknown kind.
std::string ServiceHost(const std::string& kind);

// Whether `host` is one of the service host names (ASCII case ignored, as
// host names are; an address or any other name is not).
bool IsServiceHostName(std::string_view host);

// Reads the two settings (or their environment overrides) and installs
// them. Start-up, once the settings file is known (after ReadSettings).
void LoadServiceRouting();
// Installs a routing directly: `address` "ip:port" or empty for none;
// `ca_file` a system path (UTF-8) or empty. Returns false when the
// authority file gives no certificate (the routing is installed anyway,
// without the extra trust). Handles prepared before keep the old routing.
bool SetServiceRouting(const std::string& address, const std::string& ca_file);
std::string ServiceAddress();
std::string ServiceCaFile();

// Limits of every transfer: connection set-up, and the slowest average speed
// (bytes per second over `low_speed_seconds`) before a transfer is given up.
struct TransferLimits {
  long connect_timeout_seconds = 15;
  long low_speed_bytes = 1000;
  long low_speed_seconds = 30;
};
void SetTransferLimits(const TransferLimits& limits);

// What a prepared handle refers to; must outlive the transfer.
struct HandleRouting {
  std::shared_ptr<const struct Routing> routing;
};

// Sets the options every handle of the launcher carries: HTTP/1.1, no
// content decoding, http and https only, no signals, the transfer limits,
// TLS verification of peer and name by the system's authorities, and for a
// connection to a service host name (its TLS server name) by the service
// authority too, and the service hosts' connect-to list.
void PrepareHandle(CURL* handle, HandleRouting& keep);

// A prepared handle and the lists and form it uses, all released together
// on every path.
struct Transfer {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_mime* form = nullptr;
  HandleRouting routing;

  Transfer() {
    if (handle) PrepareHandle(handle, routing);
  }
  ~Transfer() {
    curl_mime_free(form);
    if (handle) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// Library write callback: appends the chunk to the std::string `target`.
size_t AppendToString(char* data, size_t size, size_t count, void* target);

// Reads the system's authorities from this bundle instead of the library's
// default one, for the connections that start from now on; an empty path
// goes back to the default.
void SetSystemAuthoritiesForTesting(const std::string& bundle);

// The library's global initialisation; once, at start-up.
void NetGlobalInit();

}  // namespace qm::net
