// Gzip decoding of the update host's list files, whole or as they arrive.
// The output grows as needed up to a limit; a stream that stops before its
// end, that is corrupt or that outgrows the limit is an error, never a
// partial success.
#pragma once

#include <cstddef>
#include <string>

#include <zlib.h>

namespace qm::net {

constexpr int kGzOk = 0;
constexpr int kGzTooLarge = -5;     // the decoded bytes would pass the limit
constexpr int kGzTruncated = -100;  // the input ended before the stream did (or was empty)
constexpr int kGzNotGzip = -101;    // declared gzip, but the bytes are not
// Besides these: zlib's Z_DATA_ERROR (-3, corrupt data, a wrong check sum or
// a header that is not gzip), Z_MEM_ERROR (-4), Z_NEED_DICT (2).

// The short name of a code for log lines ("ok", "truncated", ...).
const char* GunzipCodeText(int code);

// Decodes one gzip stream fed in pieces. Bytes after the end of the stream
// are ignored. Not copyable.
class GzipStream {
 public:
  explicit GzipStream(size_t limit);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Appends what `data` decodes to to `out`; returns kGzOk or the error that
  // stopped the stream (every later call returns it too and adds nothing).
  int Feed(const void* data, size_t len, std::string& out);
  // kGzOk once the stream has ended, kGzTruncated before, else the error.
  int Finish() const;

 private:
  size_t limit_;
  size_t produced_ = 0;
  z_stream z_{};
  bool started_ = false;  // inflateInit ran (first non-empty piece)
  bool live_ = false;     // the inflate stream is still to be released
  bool done_ = false;     // the stream's end was reached
  int error_ = kGzOk;
};

// Decodes a whole gzip stream held in memory into `out` (replaced).
int GunzipToString(const void* in, size_t len, std::string& out, size_t limit);

// The largest decoded (and compressed) list file the launcher takes.
constexpr size_t kListFileLimit = size_t{64} << 20;

}  // namespace qm::net
