// The exports declared in exports_net.h: each one call of the export barrier
// around the subsystem's own functions.
#include <netinet/in.h>
#include <cstring>

#include "net/exports_net.h"
#include "net/gunzip.h"
#include "net/passthrough.h"
#include "net/posts.h"
#include "net/resolve.h"
#include "net/sockets.h"
#include "net/transfer.h"
#include "runtime/export_guard.h"
#include "runtime/folders.h"
#include "runtime/log.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace qm::net;

// flags is discarded, and the answer is CURLE_OK once NetGlobalInit returns.
int32_t qm_curl_global_init(int64_t flags) {
  return qm::runtime::ExportBarrier<int32_t>(CURLE_FAILED_INIT, [&]() -> int32_t {
    // The library is initialised once at start-up; a script's call is
    // answered without initialising it again (that is not thread safe).
    (void)flags;
    NetGlobalInit();
    return CURLE_OK;
  });
}

void* qm_curl_easy_init(void) {
  return qm::runtime::ExportBarrier<void*>(nullptr, [&]() -> void* {
    // A failed init hands back nullptr unprepared; a new handle is prepared before the script ever
    // sees it.
    CURL* h = curl_easy_init();
    if (h) Prepare(h);
    return h;
  });
}

int32_t qm_curl_easy_setopt(void* curl, int32_t option, ...) {
  va_list args;
  // The argument list is opened outside the barrier and closed after it, and the lambda reads it
  // by reference, so va_end runs whichever way the lambda returns.
  va_start(args, option);
  const int32_t rc = qm::runtime::ExportBarrier<int32_t>(CURLE_BAD_FUNCTION_ARGUMENT, [&]() -> int32_t {
    CURL* h = static_cast<CURL*>(curl);
    // Handle and option are checked before any va_arg, so a rejected call reads nothing from the
    // list.
    if (!h || !Known(h)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const OptionKind kind = KindOfOption(option);
    if (kind == OptionKind::kInvalid) return CURLE_UNKNOWN_OPTION;
    if (IsGuardedOption(option)) {
      qm::runtime::LogPrintf("curl option %d refused: the launcher sets it", option);
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    const auto opt = static_cast<CURLoption>(option);
    // The kind chooses the type read from the list, and that type must match what the caller
    // passed; for example, a kOffset option is read as a curl_off_t, not a long.
    switch (kind) {
      case OptionKind::kLong: {
        long value = va_arg(args, long);
        return curl_easy_setopt(h, opt, value);
      }
      case OptionKind::kPointer: {
        void* value = va_arg(args, void*);
        return curl_easy_setopt(h, opt, value);
      }
      case OptionKind::kFunction: {
        using AnyFunction = void (*)();
        // Function pointers are read through one common function-pointer type and passed on
        // unchanged.
        AnyFunction value = va_arg(args, AnyFunction);
        return curl_easy_setopt(h, opt, value);
      }
      case OptionKind::kOffset: {
        curl_off_t value = va_arg(args, curl_off_t);
        return curl_easy_setopt(h, opt, value);
      }
      default:
        return CURLE_UNKNOWN_OPTION;
    }
  });
  va_end(args);
  return rc;
}

int32_t qm_curl_easy_perform(void* curl) {
  return qm::runtime::ExportBarrier<int32_t>(CURLE_BAD_FUNCTION_ARGUMENT, [&]() -> int32_t {
    CURL* h = static_cast<CURL*>(curl);
    if (!h || !Known(h)) return CURLE_BAD_FUNCTION_ARGUMENT;
    return curl_easy_perform(h);
  });
}

int32_t qm_curl_easy_getinfo(void* curl, int32_t info, ...) {
  va_list args;
  va_start(args, info);
  const int32_t rc = qm::runtime::ExportBarrier<int32_t>(CURLE_BAD_FUNCTION_ARGUMENT, [&]() -> int32_t {
    CURL* h = static_cast<CURL*>(curl);
    if (!h || !Known(h)) return CURLE_BAD_FUNCTION_ARGUMENT;
    void* result = va_arg(args, void*);
    if (!result) return CURLE_BAD_FUNCTION_ARGUMENT;
    const auto code = static_cast<CURLINFO>(info);
    // The info code carries its result type in the bits under CURLINFO_TYPEMASK; for example,
    // CURLINFO_RESPONSE_CODE is a CURLINFO_LONG code, so result is passed on as long*.
    switch (info & CURLINFO_TYPEMASK) {
      case CURLINFO_STRING:
        return curl_easy_getinfo(h, code, static_cast<char**>(result));
      case CURLINFO_LONG:
        return curl_easy_getinfo(h, code, static_cast<long*>(result));
      case CURLINFO_DOUBLE:
        return curl_easy_getinfo(h, code, static_cast<double*>(result));
      case CURLINFO_SLIST:
        return curl_easy_getinfo(h, code, static_cast<curl_slist**>(result));
      case CURLINFO_OFF_T:
        return curl_easy_getinfo(h, code, static_cast<curl_off_t*>(result));
      default:
        return CURLE_UNKNOWN_OPTION;
    }
  });
  va_end(args);
  return rc;
}

void qm_curl_easy_reset(void* curl) {
  qm::runtime::ExportBarrier([&] {
    CURL* h = static_cast<CURL*>(curl);
    // A handle not known here is left alone, and nothing reports that to the caller.
    if (!h || !Known(h)) return;
    curl_easy_reset(h);
    // A reset handle is prepared again: it never runs without the routing.
    Prepare(h);
  });
}

void qm_curl_easy_cleanup(void* curl) {
  qm::runtime::ExportBarrier([&] {
    CURL* h = static_cast<CURL*>(curl);
    if (!h) return;
    // The handle's routing record is taken out of the table under the lock and destroyed only when
    // this lambda ends, after curl_easy_cleanup, so it outlives the handle.
    std::unique_ptr<HandleRouting> keep;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      auto it = Handles().find(h);
      // A second cleanup of the same handle finds no entry and returns before the library is
      // called again.
      if (it == Handles().end()) return;
      keep = std::move(it->second);
      Handles().erase(it);
    }
    curl_easy_cleanup(h);
  });
}

void* qm_curl_slist_append(void* list, const char* text) {
  return qm::runtime::ExportBarrier<void*>(nullptr, [&]() -> void* {
    auto* head = static_cast<curl_slist*>(list);
    std::lock_guard<std::mutex> lock(g_lock);
    if (head && !Lists().count(head)) return nullptr;  // not a list of ours: the library's failure answer
    if (!text) return list;
    // A null head starts a new list whose first node is registered; appending to a known list
    // returns that same head, so the insert then changes nothing.
    curl_slist* grown = curl_slist_append(head, text);
    if (grown) Lists().insert(grown);
    return grown;
  });
}

void qm_curl_slist_free_all(void* list) {
  qm::runtime::ExportBarrier([&] {
    auto* head = static_cast<curl_slist*>(list);
    {
      std::lock_guard<std::mutex> lock(g_lock);
      // Only a registered head is freed, and it leaves the table first, so freeing the same list
      // twice frees it once.
      if (!head || !Lists().erase(head)) return;
    }
    curl_slist_free_all(head);
  });
}

// Both form exports share AddFormPart and differ only in the part builder: AddTextPart here,
// AddFilePart in the next.
int32_t qm_curl_formadd(void** post, void** last, const char* key, const char* value) {
  return qm::runtime::ExportBarrier<int32_t>(
      CURL_FORMADD_MEMORY, [&]() -> int32_t { return AddFormPart(post, last, key, value, &AddTextPart); });
}

int32_t qm_curl_formadd_file(void** post, void** last, const char* key, const char* value) {
  return qm::runtime::ExportBarrier<int32_t>(
      CURL_FORMADD_MEMORY, [&]() -> int32_t { return AddFormPart(post, last, key, value, &AddFilePart); });
}

void qm_curl_formfree(void* post) {
  qm::runtime::ExportBarrier([&] {
    auto* first = static_cast<curl_httppost*>(post);
    {
      std::lock_guard<std::mutex> lock(g_lock);
      // As with lists, only a registered first part is freed, and only once.
      if (!first || !Forms().erase(first)) return;
    }
    curl_formfree(first);
  });
}

int32_t qm_post_file(const char* url, const char* file, int32_t timeout) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!url || !file) return -1;
    // The part count passed to PostForm must match the array: 3 here, and 2 and 6 in the two
    // exports below.
    const FormPart parts[] = {
        {"sendfile", file, true}, {"filename", file, false}, {"vrbversion", qm::runtime::VERSION_STRING, false}};
    return PostForm(url, parts, 3, timeout, true);
  });
}

int32_t qm_upload_file(const char* url, const char* file, int32_t timeout) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!url || !file) return -1;
    const FormPart parts[] = {{"upload", file, true}, {"filename", file, false}};
    return PostForm(url, parts, 2, timeout, true);
  });
}

int32_t qm_post_forslim(const char* url, const char* file, const char* md5, const char* deviceId, const char* purpose,
                        const char* timestamp, const char* token, int32_t timeout) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (!url || !file) return -1;
    // Only url and file are checked; the other five fields go to PostForm as given, null included.
    const FormPart parts[] = {{"deviceId", deviceId, false}, {"purpose", purpose, false}, {"fileMd5", md5, false},
                              {"time", timestamp, false},    {"token", token, false},     {"file", file, true}};
    return PostForm(url, parts, 6, timeout, false);
  });
}

int32_t qm_post_to_vexa(const char* url, const char* data, int32_t datasize) {
  return qm::runtime::ExportBarrier<int32_t>(1, [&]() -> int32_t {
    // No report, or a size below 0: nothing is sent.
    if (!url || !data || datasize < 0) return 1;
    // The body is the text up to its first NUL and never more than the
    // given size, and the Content-Length line is made from that body.
    const size_t size = strnlen(data, static_cast<size_t>(datasize));
    // For example, data "ab\0cd" with datasize 5 sends a two-byte body, and datasize 1 sends just
    // "a".
    return PostToVexa(url, std::string(data, size), nullptr);
  });
}

int32_t qm_resolve_ip(const char* hostName, char* ipStr, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(
      1,
      [&]() -> int32_t {
        // The answers are -1 for bad arguments, 1 for no address or one that does not fit, and 0
        // for success.
        if (!hostName || !ipStr || len <= 0) return -1;
        std::string address;
        bool ok = ResolveIpWithFallback(hostName, address);
        // A text that does not fit the buffer is not handed back.
        if (!ok || address.size() + 1 > static_cast<size_t>(len)) {
          ipStr[0] = '\0';
          return 1;
        }
        std::memcpy(ipStr, address.c_str(), address.size() + 1);
        return 0;
      },
      [&] { ipStr[0] = '\0'; });
}

void qm_set_dns_server(const char* s1, const char* s2, const char* s3) {
  qm::runtime::ExportBarrier([&] {
    // A null text becomes an absent slot, distinct from a given one, even an empty one; all three
    // slots are handed over together.
    auto given = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    qm::net::ReplaceDnsServers({given(s1), given(s2), given(s3)});
  });
}

int32_t qm_ares_query(const char* hostName, char* ipStr, int32_t len) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    if (len <= 22 || !hostName || !ipStr) return -1;
    std::string address;
    // rc is AresLookup's answer as it stands; the buffer is written only when an address came
    // back, whatever rc says.
    const int32_t rc = qm::net::AresLookup(hostName, address);
    // A dotted address always fits: the buffer holds more than 22 bytes.
    if (!address.empty()) std::memcpy(ipStr, address.c_str(), address.size() + 1);
    return rc;
  });
}

bool qm_dns_check_server(const char* server, const char* host) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!server || !host) return false;
    return qm::net::CheckDnsServer(server, host);
  });
}

// A socket is made only when there is somewhere to hand it: one nobody holds
// could never be closed.
bool qm_connect(const char* ip, uint16_t port, uint32_t* clientSocket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!ip || !clientSocket) return false;
    const std::optional<uint32_t> id = qm::net::ConnectSocket(ip, port);
    // clientSocket is written only when a socket was made; on failure it keeps what the caller put
    // there.
    if (id) *clientSocket = *id;
    return id.has_value();
  });
}

bool qm_connect_udp(const char* ip, uint16_t port, uint32_t* clientSocket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    // A stream socket with the UDP protocol: the system refuses the pair, so
    // this never yields a socket (the scripts' connect relies on that).
    (void)ip;
    (void)port;
    (void)clientSocket;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    // Should the system ever hand back a descriptor, it is closed at once, so the call still
    // answers false and holds nothing.
    close(fd);
    return false;
  });
}

bool qm_listen(const char* ip, uint16_t port, uint32_t* serverSocket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!ip || !serverSocket) return false;
    const std::optional<uint32_t> id = qm::net::ListenSocket(ip, port);
    // As with qm_connect, serverSocket is written only on success.
    if (id) *serverSocket = *id;
    return id.has_value();
  });
}

bool qm_accept(uint32_t serverSocket, uint32_t* incomingSocket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!incomingSocket) return false;  // the pending connection stays queued
    // incomingSocket is written only when a connection was accepted.
    const std::optional<uint32_t> id = qm::net::AcceptSocket(serverSocket);
    if (id) *incomingSocket = *id;
    return id.has_value();
  });
}

bool qm_select_read(uint32_t socket) {
  // socket is the id that qm_connect, qm_listen or qm_accept wrote out; these four exports pass it
  // on as it is.
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::net::SocketReadable(socket); });
}

bool qm_select_write(uint32_t socket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::net::SocketWritable(socket); });
}

bool qm_shutdown(uint32_t socket, int32_t how) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::net::ShutdownSocket(socket, how); });
}

bool qm_closesocket(uint32_t socket) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool { return qm::net::CloseSocket(socket); });
}

void qm_net_error(const char* extra, int32_t n) {
  // The error is logged through LogSocketError with extra and n as given; nothing is answered.
  qm::runtime::ExportBarrier([&] { LogSocketError(extra, n); });
}

int32_t qm_curl_download_file(const char* url, const char* file, void (*f)(int32_t percent, double dlnow),
                              int32_t timeout, const char* host, const char* user_agent) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    // Only url and file are required; the progress callback, host and user agent go on as given,
    // null included.
    if (!url || !file) return -1;
    return qm::net::DownloadFile(url, file, f, timeout, host, user_agent);
  });
}

int32_t qm_curl_get(const char* url, int32_t timeout, const char* resolve, char** content, size_t* length) {
  return qm::runtime::ExportBarrier<int32_t>(-1, [&]() -> int32_t {
    // Nowhere to hand the body back: nothing is fetched.
    if (!url || !content || !length) return -1;
    qm::net::FetchedText text;
    const int32_t rc =
        qm::net::FetchText(url, timeout, resolve ? std::optional<std::string>(resolve) : std::nullopt, &text);
    // The body is handed over only when one was fetched, and release() gives up this side's
    // ownership, so the text lives until the caller frees it; otherwise content and length are
    // left as they were, and rc is returned either way.
    if (text.bytes) {
      *length = text.size;
      *content = text.bytes.release();
    }
    return rc;
  });
}

void qm_free(char* p) {
  // std::free of a null pointer does nothing, so qm_free(nullptr) has no effect.
  qm::runtime::ExportBarrier([&] { std::free(p); });
}
