// Multipart posts of one file and the JSON report post. Each runs on the
// calling thread on a handle of its own, prepared like every other handle of
// the launcher (routing, TLS verification on, limits).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/exports_net.h"
#include "net/posts.h"
#include "net/routing.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/folders.h"
#include "runtime/log.h"

namespace qm::net {

// The file's own name (after the last '\' or '/'), as its part file name.
std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int32_t PostForm(const char* url, const FormPart* parts, size_t count, int32_t timeout, bool expect_off) {
  Transfer t;
  if (t.handle) t.form = curl_mime_init(t.handle);
  if (!t.handle || !t.form) return -1;
  for (size_t i = 0; i < count; ++i) {
    curl_mimepart* part = curl_mime_addpart(t.form);
    curl_mime_name(part, parts[i].name);
    if (parts[i].file) {
      // The file is read while the body goes out; its size is known first,
      // so the body carries a Content-Length that matches it. A FIFO, a
      // device or a folder is refused here: the library's own open of a FIFO
      // would wait forever. A missing file is left to the library to fail.
      const std::string sys_path = platform::ToSystemPath(parts[i].value);
      if (int fd = platform::OpenRegularFileForRead(sys_path.c_str()); fd >= 0) {
        close(fd);
      } else if (errno == ENXIO || errno == EISDIR) {
        runtime::LogPrintf("not a regular file, not posted: %s", parts[i].value);
        return -1;
      }
      curl_mime_filedata(part, sys_path.c_str());
      curl_mime_filename(part, BaseName(parts[i].value).c_str());
    } else {
      curl_mime_data(part, parts[i].value ? parts[i].value : "", CURL_ZERO_TERMINATED);
    }
  }
  std::string reply;
  curl_easy_setopt(t.handle, CURLOPT_URL, url);
  if (expect_off) {
    t.headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(t.handle, CURLOPT_HTTPHEADER, t.headers);
  }
  curl_easy_setopt(t.handle, CURLOPT_MIMEPOST, t.form);
  curl_easy_setopt(t.handle, CURLOPT_TIMEOUT, static_cast<long>(timeout > 0 ? timeout : 0));
  curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(t.handle);
  runtime::LogPrintf("%s", reply.c_str());
  long status = 0;
  if (rc != CURLE_OK) {
    runtime::LogPrintf("curl_easy_perform() failed: %d", rc);
    return -1;
  }
  if (curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return -1;
  return status == 200 ? 0 : -1;
}

int32_t PostToVexa(const std::string& address, const std::string& body, std::string* reply_out) {
  in_addr ip{};
  if (inet_pton(AF_INET, address.c_str(), &ip) != 1) {
    runtime::LogPrintf("vexa connect() failed");
    return 1;
  }
  Transfer t;
  CURL* h = t.handle;
  if (!h) {
    runtime::LogPrintf("vexa socket() failed");
    return 1;
  }
  // The service's name in the address: the request is routed like every
  // service call and its certificate is checked for that name.
  const std::string url = "https://" + ServiceHost("vexa") + "/";
  t.headers = curl_slist_append(t.headers, "Accept: */*");
  t.headers = curl_slist_append(t.headers, "Content-Type: application/json ");
  t.headers = curl_slist_append(t.headers, "Connection: close");
  t.headers = curl_slist_append(t.headers, "Expect:");
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t uploaded = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  if (reply_out) *reply_out = reply;
  if (rc != CURLE_OK && status == 0) {
    // No answer: either the connection (or its TLS) never came up, or the
    // request went out and the reply failed, which counts as sent.
    if (uploaded < 0 || static_cast<size_t>(uploaded) != body.size() || rc == CURLE_COULDNT_CONNECT ||
        rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION) {
      runtime::LogPrintf(rc == CURLE_SEND_ERROR ? "vexa send() sent a different number of bytes than expected"
                                                : "vexa connect() failed");
      return 1;
    }
    return 0;
  }
  if (status != 200) runtime::LogPrintf("%s", reply.c_str());
  return 0;
}

}  // namespace qm::net
