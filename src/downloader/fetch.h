// One HTTP(S) GET into memory for the manifest and the torrent file.
#pragma once

#include <cstddef>
#include <string>

namespace qm::downloader {

// Fetches url into *body (at most max_bytes). On failure returns false and
// *code: the HTTP status for an answer other than 2xx, else the transfer
// library's error number. A test certificate authority named by
// QM_SERVICE_CA_FILE is trusted besides the system store; QM_SERVICE_HOSTS
// ("host:port") sends the service host names (*.quill-marsh.example) there.
bool HttpGet(const std::string& url, size_t max_bytes, std::string* body, int* code);

// The address the service routing gives a URL: with QM_SERVICE_HOSTS set and
// a service host name (*.quill-marsh.example), the URL with that host and
// port replaced by the routed address; else the URL unchanged. For the
// session's web seeds and trackers, whose transfers would look the name up.
std::string RouteServiceUrl(const std::string& url);

// Lets the session's TLS (web seeds, trackers; verified) trust the test
// authority named by QM_SERVICE_CA_FILE besides the system's authorities.
// Before the session is made.
void TrustServiceAuthority();

// MD5 of the bytes as 32 lower-case hex digits.
std::string Md5Hex(const void* data, size_t size);

// A digest as lower-case hex.
std::string HexDigest(const unsigned char* md, unsigned len);

}  // namespace qm::downloader
