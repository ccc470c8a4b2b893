// The two pseudo-hosts that serve the pages: "http://quill-marsh/" + UI path
// from the resource store, "http://quill-marsh-cache/" + relative path from
// the cache folder. This is the transport-free part: an address and a Range
// header in, a status, headers and a body out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::resources {

inline constexpr char kResourcePrefix[] = "http://quill-marsh/";
inline constexpr char kCachePrefix[] = "http://quill-marsh-cache/";

// Percent-decodes ("%XX" -> byte XX, nothing else changes). The result is cut
// at its first NUL byte; *had_nul tells the caller so it can refuse the path.
std::string UnescapeUrl(std::string_view address, bool* had_nul = nullptr);

// MIME type by the end of the address (case-sensitive).
const char* MimeTypeFor(std::string_view address);
bool IsMediaType(std::string_view mime);

// The first range of a "Range" header against a body of `size` bytes.
enum class RangeKind {
  kWhole,          // no usable range: answer the whole body
  kPart,           // [*first, *last] inclusive, within the body
  kUnsatisfiable,  // answer 416
};
RangeKind ParseByteRange(std::string_view header, uint64_t size, uint64_t* first, uint64_t* last);

// True when the relative path stays inside its folder: no empty path, no
// absolute path, no ".." component (either separator), no drive-like colon
// in the first component.
bool IsContainedRelativePath(std::string_view rel);

struct ResourceResponse {
  int status = 404;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  // Body: either a view of bytes that outlive the response (compiled-in, or
  // an archive entry that pin keeps alive), or owned bytes, or fd_size bytes
  // of an open file descriptor from fd_offset on (loose and cache files).
  const uint8_t* view = nullptr;
  size_t view_size = 0;
  std::shared_ptr<const void> pin;
  std::vector<uint8_t> owned;
  int fd = -1;
  uint64_t fd_offset = 0;
  uint64_t fd_size = 0;
  // Compiled-in bytes the engine may keep for the rest of the run
  // (CompiledInFilesStayForTheRun); they carry their validator too.
  bool fresh_for_run = false;

  ResourceResponse() = default;
  ResourceResponse(ResourceResponse&& other) noexcept;
  ResourceResponse& operator=(ResourceResponse&& other) noexcept;
  ResourceResponse(const ResourceResponse&) = delete;
  ResourceResponse& operator=(const ResourceResponse&) = delete;
  ~ResourceResponse();

  const uint8_t* body() const { return view ? view : owned.data(); }
  size_t body_size() const { return view ? view_size : owned.size(); }
};

// Answers one request for a full address ("http://quill-marsh/ui/...").
// range is the "Range" header's value, or null when absent. 404 stands for
// "nothing here" (the engine's load fails), as for any other host.
ResourceResponse HandleResourceRequest(std::string_view address, const std::string* range);

}  // namespace qm::resources
