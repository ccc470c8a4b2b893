/*
 * Decodes gzip data with zlib into a string, either in pieces through GzipStream or whole through
 * GunzipToString, and names each result code for logs. A stream opens one z_stream at its first
 * non-empty piece and keeps it until the end or the first error. It then releases the z_stream and
 * remembers the outcome, so later Feed calls return that outcome at once. Finish then tells a
 * finished stream from one cut short.
 */
#include "net/gunzip.h"

namespace qm::net {

const char* GunzipCodeText(int code) {
  switch (code) {
    case kGzOk:
      return "ok";
    case kGzTooLarge:
      return "too large";
    case kGzTruncated:
      return "truncated";
    case kGzNotGzip:
      return "not gzip";
    case Z_DATA_ERROR:
      return "corrupt";
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_NEED_DICT:
      return "needs a dictionary";
    default:
      return "inflate error";
  }
}

GzipStream::GzipStream(size_t limit) : limit_(limit) {}

GzipStream::~GzipStream() {
  if (live_) inflateEnd(&z_);
}

int GzipStream::Feed(const void* data, size_t len, std::string& out) {
  if (error_ != kGzOk || done_ || len == 0) return error_;
  if (!started_) {
    started_ = true;
    int init = inflateInit2(&z_, 31);  // gzip wrapper only
    if (init != Z_OK) return error_ = init;
    live_ = true;
  }
  auto stop = [this](int code) {
    if (live_) inflateEnd(&z_);
    live_ = false;
    if (code == kGzOk) {
      done_ = true;
    } else {
      error_ = code;
    }
    return code;
  };
  unsigned char work[64 * 1024];
  z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  z_.avail_in = 0;
  // zlib counts in unsigned int; a larger piece is fed in parts.
  size_t left = len;
  while (true) {
    if (z_.avail_in == 0 && left > 0) {
      // Example: a 3 GiB piece is handed to zlib as three parts of 1 GiB, each once the previous
      // one is used up.
      unsigned part = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
      z_.avail_in = part;
      left -= part;
    }
    z_.next_out = work;
    z_.avail_out = sizeof work;
    int ret = inflate(&z_, Z_NO_FLUSH);
    size_t got = sizeof work - z_.avail_out;
    if (ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_NEED_DICT || ret == Z_STREAM_ERROR) return stop(ret);
    // produced_ never exceeds limit_, so the subtraction cannot wrap; with limit 100 and 90
    // produced, a 20-byte chunk fails and none of it is appended.
    if (got > limit_ - produced_) return stop(kGzTooLarge);
    out.append(reinterpret_cast<const char*>(work), got);
    produced_ += got;
    if (ret == Z_STREAM_END) return stop(kGzOk);
    // A full work area may leave output pending; otherwise go on while input
    // is left.
    if (z_.avail_out == 0) continue;
    // All input is used but the stream has not ended: success for now, and Finish reports
    // kGzTruncated if no more pieces come.
    if (z_.avail_in == 0 && left == 0) return kGzOk;
  }
}

int GzipStream::Finish() const {
  if (error_ != kGzOk) return error_;
  return done_ ? kGzOk : kGzTruncated;
}

int GunzipToString(const void* in, size_t len, std::string& out, size_t limit) {
  out.clear();
  GzipStream stream(limit);
  // An empty input never starts the stream and Feed answers kGzOk, so Finish turns it into
  // kGzTruncated.
  int fed = stream.Feed(in, len, out);
  if (fed != kGzOk) return fed;
  return stream.Finish();
}

}  // namespace qm::net
