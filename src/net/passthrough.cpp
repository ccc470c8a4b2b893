// The scripts' pass-through of the HTTP library's easy and form interfaces.
//
// Handles come only from qm_curl_easy_init and are prepared like every
// other handle (routing, TLS verification, limits); a handle this table does
// not know is refused with 43 and never handed to the library. Options that
// would undo the preparation (turning verification off, other authorities,
// other protocols, other connect targets) are refused the same way.
//
// The variable argument of setopt is read with the C type of the option's
// number range, and getinfo's with the pointer type of the information's
// range, so no value is ever read or passed with another width.
#include <curl/curl.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/exports_net.h"
#include "net/passthrough.h"
#include "net/routing.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm::net {
namespace {

std::mutex g_lock;
std::map<CURL*, std::unique_ptr<HandleRouting>>& Handles() {
  static auto* handles = new std::map<CURL*, std::unique_ptr<HandleRouting>>;
  return *handles;
}

bool Known(CURL* h) {
  std::lock_guard<std::mutex> lock(g_lock);
  return Handles().count(h) != 0;
}

// The header lists and forms handed to the scripts: a list by its head, a
// form by its first part with its last one. Only these reach the library's
// append, add and free; a pointer we never gave out, or one already freed,
// is refused there.
std::set<curl_slist*>& Lists() {
  static auto* lists = new std::set<curl_slist*>;
  return *lists;
}
std::map<curl_httppost*, curl_httppost*>& Forms() {
  static auto* forms = new std::map<curl_httppost*, curl_httppost*>;
  return *forms;
}

using FormAdd = CURLFORMcode (*)(curl_httppost** post, curl_httppost** last, const char* key, const char* value);

// Adds one part to the script's form (post, last): a new form when both are
// null, else a form we handed out with its own last part.
int32_t AddFormPart(void** post, void** last, const char* key, const char* value, FormAdd add) {
  if (!post || !last || !key || !value) return CURL_FORMADD_NULL;
  auto* first = static_cast<curl_httppost*>(*post);
  auto* tail = static_cast<curl_httppost*>(*last);
  std::lock_guard<std::mutex> lock(g_lock);
  if (first || tail) {
    auto it = Forms().find(first);
    if (it == Forms().end() || it->second != tail) return CURL_FORMADD_INCOMPLETE;
  }
  const CURLFORMcode rc = add(&first, &tail, key, value);
  if (rc == CURL_FORMADD_OK) {
    Forms()[first] = tail;
    *post = first;
    *last = tail;
  }
  return rc;
}

CURLFORMcode AddTextPart(curl_httppost** post, curl_httppost** last, const char* key, const char* value) {
  return curl_formadd(post, last, CURLFORM_COPYNAME, key, CURLFORM_COPYCONTENTS, value, CURLFORM_END);
}

CURLFORMcode AddFilePart(curl_httppost** post, curl_httppost** last, const char* key, const char* value) {
  const std::string path = qm::platform::ToSystemPath(value);
  return curl_formadd(post, last, CURLFORM_COPYNAME, key, CURLFORM_FILE, path.c_str(), CURLFORM_END);
}

void Prepare(CURL* h) {
  std::lock_guard<std::mutex> lock(g_lock);
  auto& keep = Handles()[h];
  if (!keep) keep = std::make_unique<HandleRouting>();
  PrepareHandle(h, *keep);
}

}  // namespace

OptionKind KindOfOption(int32_t option) {
  if (option < 0) return OptionKind::kInvalid;
  if (option < CURLOPTTYPE_OBJECTPOINT) return OptionKind::kLong;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return OptionKind::kPointer;
  if (option < CURLOPTTYPE_OFF_T) return OptionKind::kFunction;
  if (option < CURLOPTTYPE_BLOB) return OptionKind::kOffset;
  if (option < CURLOPTTYPE_BLOB + 10000) return OptionKind::kPointer;
  return OptionKind::kInvalid;
}

bool IsGuardedOption(int32_t option) {
  switch (option) {
    case CURLOPT_SSL_VERIFYPEER:
    case CURLOPT_SSL_VERIFYHOST:
    case CURLOPT_PROXY_SSL_VERIFYPEER:
    case CURLOPT_PROXY_SSL_VERIFYHOST:
    case CURLOPT_CAINFO:
    case CURLOPT_CAPATH:
    case CURLOPT_CAINFO_BLOB:
    case CURLOPT_SSL_CTX_FUNCTION:
    case CURLOPT_SSL_CTX_DATA:
    case CURLOPT_CONNECT_TO:
    case CURLOPT_PROTOCOLS:
    case CURLOPT_REDIR_PROTOCOLS:
    case CURLOPT_PROTOCOLS_STR:
    case CURLOPT_REDIR_PROTOCOLS_STR:
    case CURLOPT_NOSIGNAL:
    case CURLOPT_SHARE:
    case CURLOPT_HTTP_VERSION:
      return true;
    default:
      return false;
  }
}

}  // namespace qm::net

using namespace qm::net;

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
    CURL* h = curl_easy_init();
    if (h) Prepare(h);
    return h;
  });
}

int32_t qm_curl_easy_setopt(void* curl, int32_t option, ...) {
  va_list args;
  va_start(args, option);
  const int32_t rc = qm::runtime::ExportBarrier<int32_t>(CURLE_BAD_FUNCTION_ARGUMENT, [&]() -> int32_t {
    CURL* h = static_cast<CURL*>(curl);
    if (!h || !Known(h)) return CURLE_BAD_FUNCTION_ARGUMENT;
    const OptionKind kind = KindOfOption(option);
    if (kind == OptionKind::kInvalid) return CURLE_UNKNOWN_OPTION;
    if (IsGuardedOption(option)) {
      qm::runtime::LogPrintf("curl option %d refused: the launcher sets it", option);
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    const auto opt = static_cast<CURLoption>(option);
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
    std::unique_ptr<HandleRouting> keep;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      auto it = Handles().find(h);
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
      if (!head || !Lists().erase(head)) return;
    }
    curl_slist_free_all(head);
  });
}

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
      if (!first || !Forms().erase(first)) return;
    }
    curl_formfree(first);
  });
}
