// VCDIFF (RFC 3284) decoder.
//
// The delta is held in memory; the source is read on demand in blocks of
// kVcdBlockSize bytes through a small block cache; each finished target
// window is handed to a sink. Memory stays bounded by the window limit
// (two target windows: the current one and the previous one, which serves
// copies from a VCD_TARGET segment) plus the block cache.
//
// Beyond the RFC the decoder accepts the application header (read and
// ignored) and the Adler-32 window checksum (window indicator bit 0x04, four
// bytes, most significant first); it refuses every secondary compressor and
// every secondary-compressed section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::patching {

inline constexpr size_t kVcdBlockSize = 16384;
inline constexpr uint32_t kVcdMaxWindow = 16u * 1024u * 1024u;
// Default cap on the whole decoded target: files of 4 GiB or more are beyond
// what the patch packages describe.
inline constexpr uint64_t kVcdDefaultMaxOutput = (uint64_t{1} << 32) - 1;

// Result codes of the decoder (0 is success).
enum VcdResult : int {
  kVcdOk = 0,
  kVcdShortWrite = -1,        // the output took fewer bytes than a window holds
  kVcdInvalidInput = -17712,  // corrupt or unsupported delta
  kVcdInternal = -17710,      // a feature this decoder does not carry
  kVcdSourceError = -17713,   // the source could not be read
  kVcdLimit = -17714,         // the output cap was reached
  kVcdInputError = -17715,    // the delta could not be read
};

// Largest encoding of one window's three sections. A 16 MiB window takes
// well under twice its size with any real encoder.
inline constexpr uint64_t kVcdMaxWindowEncoding = 64u * 1024u * 1024u;

// The delta, read in order. Read returns the count of bytes read, 0 at the
// end; failed() tells a read error from the end.
class VcdInput {
 public:
  virtual ~VcdInput() = default;
  virtual size_t Read(uint8_t* buf, size_t len) = 0;
  virtual bool failed() const { return false; }
};

// Where COPY instructions read from. Block n starts at n * kVcdBlockSize;
// only the last block may be short.
class VcdSource {
 public:
  virtual ~VcdSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads block `n` into `buf` (room for kVcdBlockSize bytes) and sets `got`.
  // Returns 0 or an error code (errno style, positive) on failure.
  virtual int ReadBlock(uint64_t n, uint8_t* buf, size_t* got) = 0;
  // Reads `len` bytes at `off` straight into `buf` (a run of whole blocks
  // that a copy takes at once, kept out of the block cache) and sets `got`.
  // Returns 0, an error code as ReadBlock does, or -1 when this source reads
  // by blocks only.
  virtual int ReadRange(uint64_t off, uint8_t* buf, size_t len, size_t* got) {
    (void)off, (void)buf, (void)len, *got = 0;
    return -1;
  }
};

// A source held in memory (the code-table string, tests).
class VcdMemorySource : public VcdSource {
 public:
  VcdMemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  int ReadBlock(uint64_t n, uint8_t* buf, size_t* got) override;
  int ReadRange(uint64_t off, uint8_t* buf, size_t len, size_t* got) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// A source read from an open file descriptor with pread. The size is taken
// once, when the source is made.
class VcdFileSource : public VcdSource {
 public:
  explicit VcdFileSource(int fd);
  bool ok() const { return ok_; }
  int error() const { return error_; }
  uint64_t Size() const override { return size_; }
  int ReadBlock(uint64_t n, uint8_t* buf, size_t* got) override;
  int ReadRange(uint64_t off, uint8_t* buf, size_t len, size_t* got) override;

 private:
  int fd_;
  uint64_t size_ = 0;
  bool ok_ = false;
  int error_ = 0;
};

// Where finished target windows go.
class VcdSink {
 public:
  virtual ~VcdSink() = default;
  // Returns the count of bytes taken; fewer than `len` is a failure.
  virtual size_t Write(const uint8_t* data, size_t len) = 0;
};

class VcdMemorySink : public VcdSink {
 public:
  size_t Write(const uint8_t* data, size_t len) override {
    out.insert(out.end(), data, data + len);
    return len;
  }
  std::vector<uint8_t> out;
};

class VcdFdSink : public VcdSink {
 public:
  explicit VcdFdSink(int fd) : fd_(fd) {}
  size_t Write(const uint8_t* data, size_t len) override;

 private:
  int fd_;
};

class VcdDecoder {
 public:
  // `source` may be null (a delta without source); it must outlive Decode.
  VcdDecoder(VcdSource* source, VcdSink* sink);
  ~VcdDecoder();
  VcdDecoder(const VcdDecoder&) = delete;
  VcdDecoder& operator=(const VcdDecoder&) = delete;

  void set_max_output(uint64_t max) { max_output_ = max; }

  // Decodes a whole delta. Every window must be complete: a delta that ends
  // inside its header or a window is refused.
  int Decode(const uint8_t* data, size_t len);
  // The same, reading the delta as it goes: memory holds one window's
  // sections at a time.
  int Decode(VcdInput* input);

  enum InputKind { kMemory, kStream };

  // The diagnostic text of the last failure ("" after success).
  const std::string& error_text() const { return error_; }
  uint64_t total_out() const { return total_out_; }

 private:
  int Run(void* input);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  uint64_t max_output_ = kVcdDefaultMaxOutput;
  uint64_t total_out_ = 0;
};

// Decodes `delta` against the open file `source_fd` (-1: no source) and writes
// the target to `out_fd`. Returns 0 on success, else a VcdResult code or, when
// the source cannot be positioned or read, the system's error code. The
// diagnostic text goes to `diag` when given.
int DecodeDeltaToFile(const uint8_t* delta, size_t len, int source_fd, int out_fd, std::string* diag = nullptr,
                      uint64_t max_output = kVcdDefaultMaxOutput);

// The same with the delta read from `input` as decoding goes.
int DecodeDeltaStreamToFile(VcdInput* input, int source_fd, int out_fd, std::string* diag = nullptr,
                            uint64_t max_output = kVcdDefaultMaxOutput);

// The 1536-byte string form of the RFC 3284 default code table.
const std::vector<uint8_t>& VcdDefaultCodeTableString();

}  // namespace qm::patching
