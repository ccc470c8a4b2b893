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
