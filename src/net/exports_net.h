// Exports of the network services, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

QM_EXPORT int32_t qm_curl_download_file(const char* url, const char* file, void (*f)(int32_t percent, double dlnow),
                                        int32_t timeout, const char* host, const char* user_agent);
// qm_curl_get keeps an answer in memory up to 256 MiB (qm::net::kCurlGetLimit):
// the largest answer fetched this way is an update package fetched by address
// (util.DownloadFileDns), well below it. A longer answer, announced or as it
// arrives, fails with -1 and hands nothing back; *length is a size_t.
QM_EXPORT int32_t qm_curl_get(const char* url, int32_t timeout, const char* resolve, char** content, size_t* length);
QM_EXPORT void qm_free(char* p);

// Multipart posts of one file (0 for status 200, -1 otherwise).
QM_EXPORT int32_t qm_post_file(const char* url, const char* file, int32_t timeout);
QM_EXPORT int32_t qm_upload_file(const char* url, const char* file, int32_t timeout);
QM_EXPORT int32_t qm_post_forslim(const char* url, const char* file, const char* md5, const char* deviceId,
                                  const char* purpose, const char* timestamp, const char* token, int32_t timeout);
// The JSON report post (0 when the request went out, 1 when not).
QM_EXPORT int32_t qm_post_to_vexa(const char* url, const char* data, int32_t datasize);

// Pass-through of the HTTP library's easy and form interfaces. Handles and
// lists are opaque; every variable argument must carry its exact C type:
// int64_t for the numeric options (option numbers below 10000), a pointer for
// texts, lists, callbacks and blobs (10000 to 29999 and 40000 up), int64_t for
// the offset options (30000 to 39999); getinfo takes a pointer to the result.
QM_EXPORT int32_t qm_curl_global_init(int64_t flags);
QM_EXPORT void* qm_curl_easy_init(void);
QM_EXPORT int32_t qm_curl_easy_setopt(void* curl, int32_t option, ...);
QM_EXPORT int32_t qm_curl_easy_perform(void* curl);
QM_EXPORT int32_t qm_curl_easy_getinfo(void* curl, int32_t info, ...);
QM_EXPORT void qm_curl_easy_reset(void* curl);
QM_EXPORT void qm_curl_easy_cleanup(void* curl);
QM_EXPORT void* qm_curl_slist_append(void* list, const char* text);
QM_EXPORT void qm_curl_slist_free_all(void* list);
QM_EXPORT int32_t qm_curl_formadd(void** post, void** last, const char* key, const char* value);
QM_EXPORT int32_t qm_curl_formadd_file(void** post, void** last, const char* key, const char* value);
QM_EXPORT void qm_curl_formfree(void* post);

// Host resolution: the launcher's own DNS servers (with a cache), and one
// lookup through the system's servers.
QM_EXPORT int32_t qm_resolve_ip(const char* hostName, char* ipStr, int32_t len);
QM_EXPORT void qm_set_dns_server(const char* s1, const char* s2, const char* s3);
QM_EXPORT int32_t qm_ares_query(const char* hostName, char* ipStr, int32_t len);
// Whether the DNS server `server` ("ip" or "ip:port") itself answers `host` with an address.
QM_EXPORT bool qm_dns_check_server(const char* server, const char* host);

// IPv4 sockets for the scripts: numbers of a registry, never descriptors.
QM_EXPORT bool qm_connect(const char* ip, uint16_t port, uint32_t* clientSocket);
QM_EXPORT bool qm_connect_udp(const char* ip, uint16_t port, uint32_t* clientSocket);
QM_EXPORT bool qm_listen(const char* ip, uint16_t port, uint32_t* serverSocket);
QM_EXPORT bool qm_accept(uint32_t serverSocket, uint32_t* incomingSocket);
QM_EXPORT bool qm_select_read(uint32_t socket);
QM_EXPORT bool qm_select_write(uint32_t socket);
QM_EXPORT bool qm_shutdown(uint32_t socket, int32_t how);
QM_EXPORT bool qm_closesocket(uint32_t socket);
QM_EXPORT void qm_net_error(const char* extra, int32_t n);
