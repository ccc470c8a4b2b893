// HTTP transfers of the launcher: a download into a file and a fetch into
// memory, each on a handle of its own, synchronous on the calling thread.
// The exports are declared in net/exports_net.h; these are their parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace qm::net {

// The token service's address ("https://<token host>/file_mg/...").
const std::string& CdnAuthServiceUrl();
// The five list files of the update host, whole addresses.
bool IsGzipListUrl(const std::string& address);
// True when one of the three signed-download patterns matches anywhere in
// `url` (POSIX basic expressions).
bool NeedsAuthenticatedUrl(const std::string& url);
// Asks the token service for the signed form of `ori_url` (sent escaped).
bool GetAuthenticateUrl(const std::string& ori_url, const std::string& token_service_url, std::string& out);

// The most qm_curl_get keeps in memory (see net/exports_net.h).
constexpr size_t kCurlGetLimit = size_t{256} << 20;

// An address as the log shows it: without its query and fragment (a signed
// address carries its signature there, "auth_key=...") and without any user
// part; "?..." marks a query left out.
std::string LoggableUrl(const std::string& url);

// Result of the download and the fetch when a listed body could not be
// decoded (the transfer itself succeeded): nothing is kept or handed back.
constexpr int32_t kResultUndecodable = -2;

using ProgressCallback = void (*)(int32_t percent, double dlnow);

// The progress state of one download.
struct DownloadProgress {
  double total = 0;
  double now = 0;
  int32_t last_percent = 0;
  ProgressCallback callback = nullptr;
};
// Downloads `url` into the GBK path `file` (through a part file put in place
// at the end), signing the address first where the CDN asks for it. A
// positive `timeout` bounds the transfer in seconds; `host` is sent as a
// header line and `user_agent` as the agent when given. Returns 0, -1 on a
// failure, or kResultUndecodable for a listed body that could not be decoded.
int32_t DownloadFile(const std::string& url, const std::string& file, ProgressCallback f = nullptr, int32_t timeout = 0,
                     const char* host = nullptr, const char* user_agent = nullptr);

// One library progress report (total and received bytes); always 0.
int OnDownloadProgress(DownloadProgress& progress, double total, double now);

// A fetched answer: its bytes from malloc with a terminating NUL (not
// counted in `size`), so that they can be handed to a script as they are.
struct FetchedText {
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> bytes;
  size_t size = 0;
};
// Fetches `url` into memory, up to kCurlGetLimit bytes; a positive `timeout`
// bounds the transfer in seconds and `resolve` is one "host:port:address"
// entry of the library's own resolve list. A listed body comes decoded. The
// answer is kept in `out` (when given) once the transfer succeeded, also for
// a status other than 200. Returns 0 for status 200, -1 on a failure, or
// kResultUndecodable for a listed body that could not be decoded.
int32_t FetchText(const std::string& url, int32_t timeout, const std::optional<std::string>& resolve, FetchedText* out);

}  // namespace qm::net
