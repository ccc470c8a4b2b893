#include "net/transfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "net/exports_net.h"
#include "net/gunzip.h"
#include "net/routing.h"
#include "platform/path.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace qm::net {
namespace {

const char kTokenPath[] = "/file_mg/public/wcx/cdn_auth/cdn/get";
const char* const kListNames[] = {"/vrblist.txt", "/serverlist.txt", "/clienti_mods_data.xml", "/clienti_data.xml",
                                  "/wcx_patcher_version.ver"};
constexpr long kDownloadBufferSize = 512 * 1024;

std::string HostPattern(const std::string& host) {
  std::string out;
  for (char c : host) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

struct AuthPatterns {
  std::vector<regex_t> compiled;
  AuthPatterns() {
    const std::string stamp = "[0-9][0-9]-[0-9][0-9]-[0-9][0-9]-[0-9][0-9]-[0-9][0-9]";
    const std::string patterns[] = {
        HostPattern(ServiceHost("patch")) + ".*patch_" + stamp + "_" + stamp + ".wcxp",
        HostPattern(ServiceHost("patchlite")) + ".*patch_" + stamp + "_" + stamp + ".lowp",
        HostPattern(ServiceHost("editor")) + ".*mapeditor-" + stamp + "/mapeditor.install",
    };
    for (const std::string& p : patterns) {
      regex_t r;
      if (regcomp(&r, p.c_str(), REG_NOSUB) == 0) compiled.push_back(r);
    }
  }
  ~AuthPatterns() {
    for (regex_t& r : compiled) regfree(&r);
  }
};

const std::vector<std::string>& GzipListUrls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    for (const char* name : kListNames) out.push_back("https://" + ServiceHost("update") + name);
    return out;
  }();
  return urls;
}

// The body of a listed fetch: decoded while it arrives when it is gzip
// (recognised by its first two bytes), kept as it came otherwise.
struct ListBody {
  enum class Kind { kUnknown, kGzip, kPlain };
  Kind kind = Kind::kUnknown;
  std::string head;  // the first bytes until the kind is known
  std::string out;
  GzipStream stream{kListFileLimit};
  size_t received = 0;

  void Feed(const char* data, size_t len) {
    received += len;
    if (kind == Kind::kUnknown) {
      head.append(data, len);
      if (head.size() < 2) return;
      bool gzip = static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
      kind = gzip ? Kind::kGzip : Kind::kPlain;
      std::string first;
      first.swap(head);
      Take(first.data(), first.size());
      return;
    }
    Take(data, len);
  }

  void Take(const char* data, size_t len) {
    if (kind == Kind::kPlain) {
      if (out.size() + len <= kListFileLimit) {
        out.append(data, len);
      } else {
        plain_too_large = true;
      }
      return;
    }
    size_t before = out.size();
    if (stream.Feed(data, len, out) == kGzOk) {
      runtime::LogPrintf("don't write to any file decompress success && after decompress get decodeSize:%ld",
                         static_cast<long>(out.size() - before));
    } else {
      runtime::LogPrintf("don't write to any file decompress failed");
    }
  }

  // kGzOk, or why the body is unusable.
  int Finish(bool declared_gzip) const {
    if (kind == Kind::kGzip) return stream.Finish();
    if (plain_too_large) return kGzTooLarge;
    if (declared_gzip) return received == 0 ? kGzTruncated : kGzNotGzip;
    return kGzOk;
  }

  bool plain_too_large = false;
};

size_t GunzipAppendToString(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<ListBody*>(target);
  runtime::LogPrintf("don't write to any file start decompress &&  before decompress get str_size:%ld",
                     static_cast<long>(body->received));
  body->Feed(data, size * count);
  return size * count;
}

// Whether the response said its body is gzip-encoded.
bool DeclaredGzip(CURL* h) {
  struct curl_header* header = nullptr;
  if (curl_easy_header(h, "Content-Encoding", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header) return false;
  std::string value = header->value;
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("gzip") != std::string::npos;
}

thread_local std::mt19937_64 t_random{std::random_device{}()};

// The download's file under a temporary name in the target's folder,
// renamed over the target only once the transfer is complete, so a
// transfer that fails or a process that dies never leaves a partial file
// under the target's name.
class PartFile {
 public:
  explicit PartFile(const std::string& target_gbk) : target_gbk_(target_gbk) {
    target_ = platform::ToSystemPath(target_gbk);
    for (int attempt = 0; attempt < 4 && fd_ < 0; ++attempt) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".qmpart-%08llx",
                    static_cast<unsigned long long>(t_random() & 0xffffffffULL));
      suffix_ = suffix;
      fd_ = open((target_ + suffix_).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    created_ = fd_ >= 0;
  }
  ~PartFile() {
    if (fd_ >= 0) close(fd_);
    if (created_ && !committed_) unlink((target_ + suffix_).c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Write(const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = write(fd_, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  // Replaces the whole content.
  bool Rewrite(const std::string& bytes) {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    return Write(bytes.data(), bytes.size());
  }

  bool Commit() {
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return false;
    std::string part = target_ + suffix_;
    if (rename(part.c_str(), target_.c_str()) == 0 || runtime::MoveFileRetry(target_gbk_ + suffix_, target_gbk_)) {
      committed_ = true;
      return true;
    }
    return false;
  }

 private:
  std::string target_gbk_;
  std::string target_;
  std::string suffix_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* target) {
  return static_cast<PartFile*>(target)->Write(data, size * count) ? size * count : 0;
}

int XferInfo(void* data, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  return OnDownloadProgress(*static_cast<DownloadProgress*>(data), static_cast<double>(total),
                            static_cast<double>(now));
}

// The gzip step of a listed download: decodes the part file in place.
// Returns kGzOk when the file holds the list (decoded, or plain as sent),
// else why it does not.
int DecodeListFile(CURL* h, PartFile& part, const std::string& url, const char* file) {
  bool declared = DeclaredGzip(h);
  struct stat st {};
  if (fstat(part.fd(), &st) != 0) return kGzTruncated;
  unsigned char magic[2] = {0, 0};
  ssize_t got = pread(part.fd(), magic, 2, 0);
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    runtime::LogPrintf("url :%s return file is not a gzip file", LoggableUrl(url).c_str());
    if (declared) return st.st_size == 0 ? kGzTruncated : kGzNotGzip;
    return kGzOk;
  }
  runtime::LogPrintf("url :%s before decompress get file:%s file_size:%ld", LoggableUrl(url).c_str(), file,
                     static_cast<long>(st.st_size));
  if (static_cast<size_t>(st.st_size) > kListFileLimit) return kGzTooLarge;
  std::string packed(static_cast<size_t>(st.st_size), '\0');
  size_t read_total = 0;
  while (read_total < packed.size()) {
    ssize_t n =
        pread(part.fd(), packed.data() + read_total, packed.size() - read_total, static_cast<off_t>(read_total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_total += static_cast<size_t>(n);
  }
  packed.resize(read_total);
  std::string plain;
  int code = GunzipToString(packed.data(), packed.size(), plain, kListFileLimit);
  if (code != kGzOk) return code;
  if (!part.Rewrite(plain)) return Z_ERRNO;
  return kGzOk;
}

}  // namespace

const std::string& CdnAuthServiceUrl() {
  static const std::string url = "https://" + ServiceHost("token") + kTokenPath;
  return url;
}

bool IsGzipListUrl(const std::string& address) {
  for (const std::string& u : GzipListUrls()) {
    if (u == address) return true;
  }
  return false;
}

namespace {

// A text for the log with every address query in it cut to "?...": an
// answer that could not be read may still carry a signed address.
std::string LoggableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != '?') continue;
    size_t end = i + 1;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
           std::strchr("\"'<>\\", text[end]) == nullptr) {
      ++end;
    }
    if (end > i + 1) out += "...";
    i = end - 1;
  }
  return out;
}

// An answer kept in memory: one heap block, grown as the answer arrives and
// handed to the caller as it is (released with qm_free), never longer than
// kCurlGetLimit.
struct BoundedBody {
  char* data = nullptr;
  size_t size = 0, capacity = 0;
  bool over = false;

  BoundedBody() = default;
  BoundedBody(const BoundedBody&) = delete;
  BoundedBody& operator=(const BoundedBody&) = delete;
  ~BoundedBody() { std::free(data); }

  void Reset() {
    std::free(data);
    data = nullptr;
    size = capacity = 0;
  }
  bool Append(const char* bytes, size_t n) {
    if (n > kCurlGetLimit - size) {
      over = true;
      return false;
    }
    if (size + n + 1 > capacity) {
      size_t want = capacity ? capacity : 64 * 1024;
      while (want < size + n + 1) want *= 2;
      want = std::min(want, kCurlGetLimit + 1);
      char* grown = static_cast<char*>(std::realloc(data, want));
      if (!grown) return false;
      data = grown;
      capacity = want;
    }
    std::memcpy(data + size, bytes, n);
    size += n;
    return true;
  }
  // The text with its terminating NUL, now the caller's; null when no memory.
  char* Release(size_t* length) {
    if (!data) {
      data = static_cast<char*>(std::malloc(1));
      if (!data) return nullptr;
      capacity = 1;
    }
    data[size] = '\0';
    *length = size;
    char* out = data;
    data = nullptr;
    size = capacity = 0;
    return out;
  }
};

size_t AppendBounded(char* data, size_t size, size_t count, void* target) {
  size_t n = size * count;
  return static_cast<BoundedBody*>(target)->Append(data, n) ? n : 0;  // 0 ends the transfer
}

}  // namespace

bool NeedsAuthenticatedUrl(const std::string& url) {
  static const AuthPatterns patterns;
  for (const regex_t& r : patterns.compiled) {
    if (regexec(&r, url.c_str(), 0, nullptr, 0) == 0) return true;
  }
  return false;
}

bool GetAuthenticateUrl(const std::string& ori_url, const std::string& token_service_url, std::string& out) {
  Transfer t;
  if (!t.handle) return false;
  char* escaped = curl_easy_escape(t.handle, ori_url.c_str(), static_cast<int>(ori_url.size()));
  if (!escaped) return false;
  std::string request = token_service_url + "?" + "&url=" + escaped;
  curl_free(escaped);
  std::string body, headers;
  curl_easy_setopt(t.handle, CURLOPT_URL, request.c_str());
  curl_easy_setopt(t.handle, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(t.handle, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(t.handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(t.handle, CURLOPT_HEADERDATA, &headers);
  CURLcode rc = curl_easy_perform(t.handle);
  if (rc != CURLE_OK) {
    runtime::LogPrintf("[GetAuthenticateUrl]Curl_easy_perform failed! code:%d, oriUrl:%s, tokenUrl:%s", rc,
                       LoggableUrl(ori_url).c_str(), token_service_url.c_str());
    return false;
  }
  long status = 0;
  rc = curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    runtime::LogPrintf("[GetAuthenticateUrl]Curl_easy_getinfo failed! code:%d, oriUrl:%s, tokenUrl:%s", rc,
                       LoggableUrl(ori_url).c_str(), token_service_url.c_str());
    return false;
  }
  if (status != 200) {
    runtime::LogPrintf("[GetAuthenticateUrl]ResponseCode failed! code:%d, oriUrl:%s, tokenUrl:%s",
                       static_cast<int>(status), LoggableUrl(ori_url).c_str(), token_service_url.c_str());
    return false;
  }
  // Backslashes become blanks and every white-space goes, so the escaped
  // slashes of a JSON string become plain ones.
  std::string text;
  for (char c : body) {
    if (c == '\\') c = ' ';
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  }
  size_t p = text.find("\"url\":");
  size_t e = p == std::string::npos ? std::string::npos : text.find('}', p);
  // A value with a quote in it is not the last member's string: unusable.
  if (p == std::string::npos || e == std::string::npos || e - p <= 8 ||
      text.substr(p + 7, e - p - 8).find('"') != std::string::npos) {
    runtime::LogPrintf("[GetAuthenticateUrl]New Parse reponseStr failed! response:%s, oriUrl:%s, tokenUrl:%s",
                       LoggableText(body).c_str(), LoggableUrl(ori_url).c_str(), token_service_url.c_str());
    return false;
  }
  out = text.substr(p + 7, e - p - 8);
  return true;
}

int OnDownloadProgress(DownloadProgress& progress, double total, double now) {
  if (!progress.callback) return 0;
  if (now > total) return 0;
  progress.total = total;
  progress.now = now;
  // An unknown total (0) reports nothing.
  if (!(total > 0)) return 0;
  double rounded = now * 100.0 / total + 0.5;
  int32_t percent = static_cast<int32_t>(std::floor(rounded));
  if (percent > progress.last_percent) {
    progress.callback(percent, now);
    progress.last_percent = percent;
  }
  return 0;
}

std::string LoggableUrl(const std::string& url) {
  size_t cut = url.find_first_of("?#");
  std::string out = url.substr(0, cut);
  size_t scheme = out.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = out.find('/', start);
  size_t at = out.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  if (cut != std::string::npos && url[cut] == '?' && cut + 1 < url.size()) out += "?...";
  return out;
}

}  // namespace qm::net

using namespace qm::net;

namespace qm::net {

int32_t DownloadFile(const std::string& url, const std::string& file, ProgressCallback f, int32_t timeout,
                     const char* host, const char* user_agent) {
  std::string address = url;
  if (NeedsAuthenticatedUrl(address)) {
    std::string signed_url;
    if (GetAuthenticateUrl(address, CdnAuthServiceUrl(), signed_url)) {
      qm::runtime::LogPrintf("url:%s get authenticate url succeed :%s", LoggableUrl(url).c_str(),
                             LoggableUrl(signed_url).c_str());
      address = signed_url;
    } else {
      qm::runtime::LogPrintf("get authenticate url failed");
    }
  } else {
    qm::runtime::LogPrintf("url :%s needn't authenticate\n", LoggableUrl(url).c_str());
  }
  const std::string key = address.substr(0, address.find('?'));
  const bool listed = IsGzipListUrl(key);

  Transfer t;
  if (!t.handle) return -1;
  DownloadProgress progress;
  progress.callback = f;
  curl_easy_setopt(t.handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(t.handle, CURLOPT_TIMEOUT, static_cast<long>(timeout > 0 ? timeout : 0));
  if (f) {
    curl_easy_setopt(t.handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.handle, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(t.handle, CURLOPT_XFERINFOFUNCTION, &XferInfo);
  }
  if (host) {
    t.headers = curl_slist_append(nullptr, host);
    curl_easy_setopt(t.handle, CURLOPT_HTTPHEADER, t.headers);
  }
  if (user_agent) curl_easy_setopt(t.handle, CURLOPT_USERAGENT, user_agent);
  curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(t.handle, CURLOPT_BUFFERSIZE, kDownloadBufferSize);

  PartFile part(file);
  if (!part.ok()) {
    qm::runtime::LogPrintf("Curl failed response code:%ld, url:%s", 0L, LoggableUrl(address).c_str());
    return -1;
  }
  curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &part);
  if (listed) {
    // The header only: the body reaches the file as sent (decoding is off).
    curl_easy_setopt(t.handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(t.handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(t.handle, CURLOPT_HEADER, 0L);
    qm::runtime::LogPrintf("url:%s set a gzip request && write to file :%s", LoggableUrl(address).c_str(),
                           file.c_str());
  }

  CURLcode rc = curl_easy_perform(t.handle);
  long status = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    qm::runtime::LogPrintf("Curl failed ret:%d,url:%s", rc, LoggableUrl(address).c_str());
    return -1;
  }
  int decoded = kGzOk;
  if (listed) {
    decoded = DecodeListFile(t.handle, part, address, file.c_str());
    if (decoded != kGzOk) {
      qm::runtime::LogPrintf("url :%s decompress failed  file:%s", LoggableUrl(address).c_str(), file.c_str());
      qm::runtime::LogPrintf("list file not usable: %s (%d)", GunzipCodeText(decoded), decoded);
    } else {
      struct stat st {};
      if (fstat(part.fd(), &st) == 0) {
        qm::runtime::LogPrintf("url :%s decompress success && after decompress get file:%s decodeSize:%ld",
                               LoggableUrl(address).c_str(), file.c_str(), static_cast<long>(st.st_size));
      }
    }
  }
  if (status != 200) {
    qm::runtime::LogPrintf("Curl failed response code:%ld, url:%s", status, LoggableUrl(address).c_str());
    return -1;
  }
  if (decoded != kGzOk) return kResultUndecodable;
  if (!part.Commit()) {
    qm::runtime::LogPrintf("download of %s could not be put in place: %s", LoggableUrl(address).c_str(), file.c_str());
    return -1;
  }
  return 0;
}

int32_t FetchText(const std::string& url, int32_t timeout, const std::optional<std::string>& resolve,
                  FetchedText* out) {
  Transfer t;
  if (!t.handle) return -1;
  const bool listed = IsGzipListUrl(url);
  BoundedBody body;
  ListBody list;
  curl_easy_setopt(t.handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.handle, CURLOPT_TIMEOUT, static_cast<long>(timeout > 0 ? timeout : 0));
  if (resolve) {
    t.resolve = curl_slist_append(nullptr, resolve->c_str());
    curl_easy_setopt(t.handle, CURLOPT_RESOLVE, t.resolve);
  }
  if (listed) {
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, &GunzipAppendToString);
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &list);
    runtime::LogPrintf(" don't write to any file only decompress a return string && url:%s set a gzip request",
                       LoggableUrl(url).c_str());
    curl_easy_setopt(t.handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(t.handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(t.handle, CURLOPT_HEADER, 0L);
  } else {
    // A length announced beyond the bound fails before the body comes.
    curl_easy_setopt(t.handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kCurlGetLimit));
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, &AppendBounded);
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &body);
  }
  CURLcode rc = curl_easy_perform(t.handle);
  long status = 0;
  if (rc == CURLE_OK) rc = curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (body.over || rc == CURLE_FILESIZE_EXCEEDED) {
      runtime::LogPrintf("Curl failed: answer longer than %zu bytes, %s", kCurlGetLimit, LoggableUrl(url).c_str());
    } else {
      runtime::LogPrintf("Curl failed ret:%d, %s", rc, LoggableUrl(url).c_str());
    }
    return -1;
  }
  if (listed) {
    int decoded = list.Finish(DeclaredGzip(t.handle));
    if (decoded != kGzOk) {
      runtime::LogPrintf("list body of %s not usable: %s (%d)", LoggableUrl(url).c_str(), GunzipCodeText(decoded),
                         decoded);
      return kResultUndecodable;
    }
    std::string& text = list.kind == ListBody::Kind::kUnknown ? list.head : list.out;
    body.Reset();
    if (!body.Append(text.data(), text.size())) return -1;
  }
  if (out) {
    size_t size = 0;
    char* bytes = body.Release(&size);
    if (!bytes) return -1;
    out->bytes.reset(bytes);
    out->size = size;
  }
  if (status != 200) {
    runtime::LogPrintf("Curl failed response code:%ld, %s", status, LoggableUrl(url).c_str());
    return -1;
  }
  return 0;
}

}  // namespace qm::net
