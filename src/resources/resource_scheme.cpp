#include "resources/resource_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/path.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/text.h"

namespace qm::resources {
namespace {

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool StartsWithNoCase(std::string_view s, std::string_view head) {
  if (s.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    char a = s[i], b = head[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Reads decimal digits into *value. 0: no digits, 1: a number, -1: overflow.
int ReadNumber(std::string_view s, size_t* pos, uint64_t* value) {
  size_t start = *pos;
  uint64_t v = 0;
  while (*pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9') {
    uint64_t d = static_cast<uint64_t>(s[*pos] - '0');
    if (v > (UINT64_MAX - d) / 10) return -1;
    v = v * 10 + d;
    ++*pos;
  }
  *value = v;
  return *pos > start ? 1 : 0;
}

void SkipBlanks(std::string_view s, size_t* pos) {
  while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
}

// The validator of a compiled-in file: its size and a 64-bit FNV-1a hash of
// its bytes. Compiled-in bytes never change while the program runs, so each
// is hashed once (by address); a rebuilt program with other bytes gives
// another validator, so nothing kept from an earlier build is taken for it.
std::string CompiledInTag(const uint8_t* data, size_t size) {
  static std::mutex mutex;
  static std::unordered_map<const uint8_t*, std::string> tags;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tags.find(data);
    if (it != tags.end()) return it->second;
  }
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  char text[48];
  std::snprintf(text, sizeof text, "\"%zx-%016llx\"", size, static_cast<unsigned long long>(h));
  std::lock_guard<std::mutex> lock(mutex);
  return tags.emplace(data, text).first->second;
}

ResourceResponse ServeUiPath(const std::string& ui_path, const std::string& address, const std::string* range) {
  ResourceResponse r;
  // A loose file is sent from its descriptor; the others are views of bytes
  // in memory.
  int fd = -1;
  uint64_t file_size = 0;
  LooseFile loose = OpenLooseResource(ui_path, &fd, &file_size);
  if (loose == LooseFile::kUnusable) return r;
  if (loose == LooseFile::kOpen) {
    r.fd = fd;
    r.fd_size = file_size;
  } else {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    std::shared_ptr<const void> pin;
    LoadPackedResource(ui_path, &data, &size, &pin);
    if (!data || size <= 0) return r;
    r.view = data;
    r.view_size = static_cast<size_t>(size);
    r.pin = std::move(pin);
    // Archive entries (pinned) may be replaced while the program runs; only
    // compiled-in bytes carry a validator.
    if (!r.pin) {
      std::string tag = CompiledInTag(data, r.view_size);
      r.fresh_for_run = CompiledInFilesStayForTheRun();
      // A kept answer's validator names the build too: when another build
      // asks with it, the bytes come again (even if the same), and the
      // engine keeps them under this build's generation from then on.
      if (r.fresh_for_run) tag.insert(tag.size() - 1, "-" + CompiledInGeneration().substr(0, 12));
      r.headers.emplace_back("ETag", std::move(tag));
    }
  }
  r.mime = MimeTypeFor(address);
  r.status = 200;
  if (!IsMediaType(r.mime)) return r;  // other types: the whole body, no range headers

  uint64_t total = r.fd >= 0 ? r.fd_size : r.body_size();
  uint64_t first = 0, last = total - 1;
  RangeKind kind = range && !range->empty() ? ParseByteRange(*range, total, &first, &last) : RangeKind::kWhole;
  if (kind == RangeKind::kUnsatisfiable) {
    ResourceResponse refused;
    refused.status = 416;
    refused.mime = r.mime;
    refused.headers = {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + std::to_string(total)}};
    return refused;
  }
  if (kind == RangeKind::kPart) {
    if (r.fd >= 0) {
      r.fd_offset = first;
      r.fd_size = last - first + 1;
    } else if (r.view) {
      r.view += first;
      r.view_size = static_cast<size_t>(last - first + 1);
    } else {
      r.owned.erase(r.owned.begin() + static_cast<ptrdiff_t>(last + 1), r.owned.end());
      r.owned.erase(r.owned.begin(), r.owned.begin() + static_cast<ptrdiff_t>(first));
    }
  }
  r.status = (first == 0 && last == total - 1) ? 200 : 206;
  r.headers.insert(r.headers.end(), {{"Accept-Ranges", "bytes"},
                                     {"Content-Length", std::to_string(last - first + 1)},
                                     {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                           "/" + std::to_string(total)}});
  return r;
}

ResourceResponse ServeCacheFile(const std::string& rel, const std::string& address) {
  ResourceResponse r;
  if (!IsContainedRelativePath(rel)) return r;
  std::string backslashed = rel;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  std::string disk_name = runtime::GetAppFolders().CachePath(backslashed);
  // The file must really lie inside the cache folder: a link that leads out
  // of it is refused. A missing file has no real path; folders and other
  // non-regular files are refused after the open below.
  char* file_real = realpath(platform::ToSystemPath(disk_name).c_str(), nullptr);
  if (!file_real) return r;
  std::string target = file_real;
  free(file_real);
  char* folder_real = realpath(platform::ToSystemPath(runtime::GetAppFolders().CachePath("")).c_str(), nullptr);
  bool inside = false;
  if (folder_real) {
    std::string folder = folder_real;
    if (folder.empty() || folder.back() != '/') folder += '/';
    inside = target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0;
  }
  free(folder_real);
  if (!inside) return r;
  // Non-blocking open so a FIFO cannot stall the server; only regular files
  // are served.
  int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return r;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return r;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  r.status = 200;
  r.mime = MimeTypeFor(address);
  r.fd = fd;
  r.fd_size = static_cast<uint64_t>(st.st_size);
  return r;
}

}  // namespace

ResourceResponse::ResourceResponse(ResourceResponse&& o) noexcept { *this = std::move(o); }

ResourceResponse& ResourceResponse::operator=(ResourceResponse&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) close(fd);
    status = o.status;
    mime = std::move(o.mime);
    headers = std::move(o.headers);
    view = o.view;
    view_size = o.view_size;
    pin = std::move(o.pin);
    owned = std::move(o.owned);
    fd = o.fd;
    fd_offset = o.fd_offset;
    fd_size = o.fd_size;
    fresh_for_run = o.fresh_for_run;
    o.fd = -1;
    o.view = nullptr;
    o.view_size = 0;
  }
  return *this;
}

ResourceResponse::~ResourceResponse() {
  if (fd >= 0) close(fd);
}

std::string UnescapeUrl(std::string_view address, bool* had_nul) {
  std::string out;
  out.reserve(address.size());
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '%' && i + 2 < address.size()) {
      int hi = runtime::HexDigitValue(address[i + 1]), lo = runtime::HexDigitValue(address[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(address[i]);
  }
  size_t nul = out.find('\0');
  if (had_nul) *had_nul = nul != std::string::npos;
  if (nul != std::string::npos) out.resize(nul);
  if (out.empty()) return std::string(address);
  return out;
}

const char* MimeTypeFor(std::string_view address) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".html", "text/html"},
      {".css", "text/css"},
      {".jpg", "image/jpeg"},
      {".js", "application/javascript"},
      {".png", "image/png"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".webm", "video/webm"},
      {".ogg", "audio/ogg"},
      // The engine will not show these as text/plain.
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [ext, mime] : kTable)
    if (EndsWith(address, ext)) return mime;
  return "text/plain";
}

bool IsMediaType(std::string_view mime) { return mime == "video/webm" || mime == "audio/ogg"; }

RangeKind ParseByteRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* last) {
  size_t pos = 0;
  SkipBlanks(header, &pos);
  if (!StartsWithNoCase(header.substr(pos), "bytes=")) return RangeKind::kWhole;
  pos += 6;
  uint64_t a = 0, b = 0;
  SkipBlanks(header, &pos);
  int has_a = ReadNumber(header, &pos, &a);
  SkipBlanks(header, &pos);
  if (has_a < 0 || pos >= header.size() || header[pos] != '-') return RangeKind::kWhole;
  ++pos;
  SkipBlanks(header, &pos);
  int has_b = ReadNumber(header, &pos, &b);
  SkipBlanks(header, &pos);
  // Only the first range of a list counts; anything else after it is junk.
  if (has_b < 0 || (pos < header.size() && header[pos] != ',')) return RangeKind::kWhole;
  if (!has_a && !has_b) return RangeKind::kWhole;
  if (size == 0) return RangeKind::kUnsatisfiable;
  if (!has_a) {  // suffix: the last b bytes
    if (b == 0) return RangeKind::kUnsatisfiable;
    *first = b >= size ? 0 : size - b;
    *last = size - 1;
    return RangeKind::kPart;
  }
  if (has_b && b < a) return RangeKind::kWhole;  // invalid: ignored
  if (a >= size) return RangeKind::kUnsatisfiable;
  *first = a;
  *last = has_b && b < size ? b : size - 1;
  return RangeKind::kPart;
}

bool IsContainedRelativePath(std::string_view rel) {
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  bool first_part = true;
  while (start <= rel.size()) {
    size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") return false;
    if (first_part && part.find(':') != std::string_view::npos) return false;
    first_part = false;
    start = end + 1;
  }
  return true;
}

ResourceResponse HandleResourceRequest(std::string_view raw_address, const std::string* range) {
  bool had_nul = false;
  std::string address = UnescapeUrl(raw_address, &had_nul);
  if (had_nul) return ResourceResponse();
  if (size_t q = address.find('?'); q != std::string::npos) address.resize(q);

  const std::string_view ui_prefix = kResourcePrefix;
  const std::string_view cache_prefix = kCachePrefix;
  if (address.compare(0, ui_prefix.size(), ui_prefix) == 0) {
    std::string ui_path = address.substr(ui_prefix.size());
    // Only UI paths, inside the resource folder, and never a disk name of
    // the "file///" form.
    if (!StartsWithNoCase(ui_path, "ui/") || !IsContainedRelativePath(ui_path) ||
        ui_path.find("file///") != std::string::npos)
      return ResourceResponse();
    return ServeUiPath(ui_path, address, range);
  }
  if (address.compare(0, cache_prefix.size(), cache_prefix) == 0)
    return ServeCacheFile(address.substr(cache_prefix.size()), address);
  return ResourceResponse();
}

}  // namespace qm::resources
