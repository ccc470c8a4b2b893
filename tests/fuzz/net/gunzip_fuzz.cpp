// The list files' gzip decoding on untrusted bytes: whatever arrives, the
// decoder ends with a code, never beyond its limit, and gives the same
// answer whether the bytes come whole or in pieces. The first byte picks
// the piece size; a second form compresses the rest and cuts it, which must
// always count as truncated, never as decoded.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/gunzip.h"

using namespace qm::net;

namespace {

std::string Gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, size) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

int Chunked(const std::string& in, size_t piece, size_t limit, std::string& out) {
  GzipStream stream(limit);
  out.clear();
  for (size_t i = 0; i < in.size(); i += piece) {
    stream.Feed(in.data() + i, std::min(piece, in.size() - i), out);
  }
  return stream.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 97;
  const bool roundtrip = data[1] & 1;
  const size_t limit = (data[1] & 2) ? 4096 : kListFileLimit;
  data += 2;
  size -= 2;
  if (size > 65536) return 0;
  std::string in = roundtrip ? Gzip(data, size) : std::string(reinterpret_cast<const char*>(data), size);

  std::string whole, pieces;
  int a = GunzipToString(in.data(), in.size(), whole, limit);
  int b = Chunked(in, piece, limit, pieces);
  // The same answer either way; the bytes only count when decoded (callers
  // drop them on an error, and how far an error got depends on the pieces).
  if (a != b || (a == kGzOk && whole != pieces)) std::abort();
  if (whole.size() > limit) std::abort();
  if (a != kGzOk && a != kGzTooLarge && a != kGzTruncated && a != Z_DATA_ERROR) std::abort();
  if (roundtrip) {
    if (size <= limit && (a != kGzOk || whole != std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    // Any cut of a whole stream is truncated (or too large), never decoded.
    std::string cut = in.substr(0, in.size() - 1 - piece % in.size());
    std::string part;
    int c = GunzipToString(cut.data(), cut.size(), part, limit);
    if (c != kGzTruncated && c != kGzTooLarge) std::abort();
  }
  return 0;
}
