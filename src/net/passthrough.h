// How the pass-through exports read an option's variable argument.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "net/routing.h"

namespace qm::net {

// The C type of an option's value, by the library's number ranges:
// below 10000 long, 10000 object pointer, 20000 function pointer, 30000
// curl_off_t (64-bit), 40000 blob pointer.
enum class OptionKind { kInvalid, kLong, kPointer, kFunction, kOffset };
OptionKind KindOfOption(int32_t option);

// Options the launcher sets on every handle itself (TLS verification and
// trust, protocols, connect targets, signals); scripts cannot change them.
bool IsGuardedOption(int32_t option);

// The handles, header lists and forms handed to the scripts, under g_lock:
// only these reach the library (the exports in exports_net.cpp).
extern std::mutex g_lock;
std::map<CURL*, std::unique_ptr<HandleRouting>>& Handles();
bool Known(CURL* h);
std::set<curl_slist*>& Lists();
std::map<curl_httppost*, curl_httppost*>& Forms();

using FormAdd = CURLFORMcode (*)(curl_httppost** post, curl_httppost** last, const char* key, const char* value);

// Adds one part to the script's form (post, last): a new form when both are
// null, else a form we handed out with its own last part.
int32_t AddFormPart(void** post, void** last, const char* key, const char* value, FormAdd add);
CURLFORMcode AddTextPart(curl_httppost** post, curl_httppost** last, const char* key, const char* value);
CURLFORMcode AddFilePart(curl_httppost** post, curl_httppost** last, const char* key, const char* value);
// Registers a handle of ours and prepares it like every other handle.
void Prepare(CURL* h);

}  // namespace qm::net
