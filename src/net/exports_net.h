// Exports of the network services, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// Downloads url into file (progress to f); 0 when done, -1 on failure or null, -2 for a body not decoded.
QM_EXPORT int32_t qm_curl_download_file(const char* url, const char* file, void (*f)(int32_t percent, double dlnow),
                                        int32_t timeout, const char* host, const char* user_agent);
// qm_curl_get keeps an answer in memory up to 256 MiB (qm::net::kCurlGetLimit):
// the largest answer fetched this way is an update package fetched by address
// (util.DownloadFileDns), well below it. A longer answer, announced or as it
// arrives, fails with -1 and hands nothing back; *length is a size_t.
// Fetches url into *content (for qm_free), *length; 0 for status 200, -1 on failure or null, -2 not decoded.
QM_EXPORT int32_t qm_curl_get(const char* url, int32_t timeout, const char* resolve, char** content, size_t* length);
// Releases a body qm_curl_get handed out (null does nothing); no answer.
QM_EXPORT void qm_free(char* p);

// Multipart posts of one file (0 for status 200, -1 otherwise).
// Posts file as part "sendfile" with its name and the version; 0 for status 200, -1 otherwise or null.
QM_EXPORT int32_t qm_post_file(const char* url, const char* file, int32_t timeout);
// Posts file as the form part "upload" with its name; 0 for status 200, -1 otherwise or for a null text.
QM_EXPORT int32_t qm_upload_file(const char* url, const char* file, int32_t timeout);
// Posts file with its digest, device, purpose, time and token; 0 for status 200, -1 otherwise or null.
QM_EXPORT int32_t qm_post_forslim(const char* url, const char* file, const char* md5, const char* deviceId,
                                  const char* purpose, const char* timestamp, const char* token, int32_t timeout);
// The JSON report post (0 when the request went out, 1 when not).
// Posts the JSON data (up to datasize or its NUL) to the report service at url; 0 when sent, 1 when not or a null text.
QM_EXPORT int32_t qm_post_to_vexa(const char* url, const char* data, int32_t datasize);

// Pass-through of the HTTP library's easy and form interfaces. Handles and
// lists are opaque; every variable argument must carry its exact C type:
// int64_t for the numeric options (option numbers below 10000), a pointer for
// texts, lists, callbacks and blobs (10000 to 29999 and 40000 up), int64_t for
// the offset options (30000 to 39999); getinfo takes a pointer to the result.
// Answers that the HTTP library is ready (it is set up once at start-up); 0, or 2 on failure.
QM_EXPORT int32_t qm_curl_global_init(int64_t flags);
// A new transfer handle with the launcher's routing and checks; null when none can be made.
QM_EXPORT void* qm_curl_easy_init(void);
// Sets option on a handle of ours (guarded options refused); the library's result, 43 for an unknown handle or value.
QM_EXPORT int32_t qm_curl_easy_setopt(void* curl, int32_t option, ...);
// Runs the transfer of a handle of ours; the library's result, 43 for an unknown handle.
QM_EXPORT int32_t qm_curl_easy_perform(void* curl);
// Reads information info of a handle of ours into the pointer given; the library's result, 43 when unknown or null.
QM_EXPORT int32_t qm_curl_easy_getinfo(void* curl, int32_t info, ...);
// Resets a handle of ours and prepares it again; an unknown handle does nothing; no answer.
QM_EXPORT void qm_curl_easy_reset(void* curl);
// Releases a handle of ours; an unknown or null handle does nothing; no answer.
QM_EXPORT void qm_curl_easy_cleanup(void* curl);
// Appends text to a header list of ours (null starts one); the list's head, null for a list not ours or on failure.
QM_EXPORT void* qm_curl_slist_append(void* list, const char* text);
// Releases a header list of ours; a list not ours or null does nothing; no answer.
QM_EXPORT void qm_curl_slist_free_all(void* list);
// Adds the text part key=value to a form of ours (null, null starts one); 0 when added, else a form error code.
QM_EXPORT int32_t qm_curl_formadd(void** post, void** last, const char* key, const char* value);
// Adds the file value as part key to a form of ours (null, null starts one); 0 when added, else a form error code.
QM_EXPORT int32_t qm_curl_formadd_file(void** post, void** last, const char* key, const char* value);
// Releases a form of ours; a form not ours or null does nothing; no answer.
QM_EXPORT void qm_curl_formfree(void* post);

// Host resolution: the launcher's own DNS servers (with a cache), and one
// lookup through the system's servers.
// Resolves hostName through the launcher's DNS servers into ipStr; 0 when written, 1 when not, -1 for null.
QM_EXPORT int32_t qm_resolve_ip(const char* hostName, char* ipStr, int32_t len);
// Replaces the DNS server entries 0 to 2 with each non-null text; a null one keeps its entry; no answer.
QM_EXPORT void qm_set_dns_server(const char* s1, const char* s2, const char* s3);
// Looks hostName up through the system's servers into ipStr ("" none); 0 when it ran, -1 when not.
QM_EXPORT int32_t qm_ares_query(const char* hostName, char* ipStr, int32_t len);
// Whether the DNS server `server` ("ip" or "ip:port") itself answers `host` with an address.
// Whether the DNS server ("ip" or "ip:port") answers host with an address; false when not or a text is null.
QM_EXPORT bool qm_dns_check_server(const char* server, const char* host);

// IPv4 sockets for the scripts: numbers of a registry, never descriptors.
// Connects a TCP socket to ip:port, *clientSocket its number; true when connected, false when not or a pointer is null.
QM_EXPORT bool qm_connect(const char* ip, uint16_t port, uint32_t* clientSocket);
// Never yields a socket (the system refuses a stream socket over UDP); always false.
QM_EXPORT bool qm_connect_udp(const char* ip, uint16_t port, uint32_t* clientSocket);
// Listens on ip:port, *serverSocket its number; true when listening, false when not or a pointer is null.
QM_EXPORT bool qm_listen(const char* ip, uint16_t port, uint32_t* serverSocket);
// Accepts a waiting connection, *incomingSocket its number; true when accepted, false when none waits or it is null.
QM_EXPORT bool qm_accept(uint32_t serverSocket, uint32_t* incomingSocket);
// Whether the socket is readable now (data, its end or a connection); false when not or unknown.
QM_EXPORT bool qm_select_read(uint32_t socket);
// Whether the socket is writable now; false when not or unknown.
QM_EXPORT bool qm_select_write(uint32_t socket);
// Shuts the socket down for receiving (0), sending (1) or both (2); true when done, false when not or unknown.
QM_EXPORT bool qm_shutdown(uint32_t socket, int32_t how);
// Closes the socket and forgets its number; true when closed, false for an unknown socket.
QM_EXPORT bool qm_closesocket(uint32_t socket);
// When n is -1, logs the calling thread's last socket error with the name extra; no answer.
QM_EXPORT void qm_net_error(const char* extra, int32_t n);
