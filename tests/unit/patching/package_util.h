// Builds patch packages for the tests.
#pragma once

#include <iconv.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>

#include "test_util.h"

namespace qmtest {

using Md5Digest = std::array<uint8_t, 16>;

// One-shot OpenSSL digest; the length it writes is ignored because MD5 is always 16 bytes.
inline Md5Digest Md5Of(const Bytes& b) {
  Md5Digest d{};
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

inline Md5Digest Md5Of(const std::string& s) { return Md5Of(Bytes(s.begin(), s.end())); }

// A delta without source whose target is `content` (one window).
inline Bytes FullDelta(const Bytes& content, bool checksum = true) {
  // A single window with no source. Empty content adds no data, so the window targets zero bytes.
  VcdWin w;
  if (!content.empty()) w.Add(content);
  // With checksum set, the window carries indicator 4 and the Adler value of content. Otherwise
  // both keep VcdWin's defaults.
  if (checksum) {
    w.ind = 4;
    w.checksum = Adler(content);
  }
  return Cat({VcdHeader(), w.Encode()});
}

inline Bytes FullDelta(const std::string& s) { return FullDelta(Bytes(s.begin(), s.end())); }

// Each record is a 4-byte type, a 4-byte payload length, then the payload. The types are 0 add, 1
// delete, 2 update and 3 checksums. The methods return *this so records can be chained in package
// order.
class PackageBuilder {
 public:
  PackageBuilder& Record(int32_t type, const Bytes& payload) {
    Put32(type);
    Put32(int32_t(payload.size()));
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  // The name length goes in 4 explicit little-endian bytes, followed by the name bytes and then
  // rest, which is a delta for add and update.
  static Bytes NamePayload(const std::string& name, const Bytes& rest = {}) {
    Bytes p;
    uint32_t n = uint32_t(name.size());
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(n >> (8 * i)));
    for (char c : name) p.push_back(uint8_t(c));
    for (uint8_t c : rest) p.push_back(c);
    return p;
  }
  PackageBuilder& Add(const std::string& name, const Bytes& delta = {}) { return Record(0, NamePayload(name, delta)); }
  PackageBuilder& Delete(const std::string& name) { return Record(1, NamePayload(name)); }
  PackageBuilder& Update(const std::string& name, const Bytes& delta) { return Record(2, NamePayload(name, delta)); }

  struct Sum {
    std::string name;
    Md5Digest before, after;
  };
  // All entries go in one type-3 record. Each entry is a name payload followed by the 16-byte MD5
  // from before and the 16-byte MD5 from after.
  PackageBuilder& Checksums(const std::vector<Sum>& sums) {
    Bytes p;
    for (const Sum& s : sums) {
      Bytes e = NamePayload(s.name);
      e.insert(e.end(), s.before.begin(), s.before.end());
      e.insert(e.end(), s.after.begin(), s.after.end());
      p.insert(p.end(), e.begin(), e.end());
    }
    return Record(3, p);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  // memcpy copies v in the host's byte order, unlike the explicit little-endian name length.
  void Put32(int32_t v) {
    uint8_t b[4];
    memcpy(b, &v, 4);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  Bytes bytes_;
};

// A UTF-8 text as GBK (glibc's converter, independent of the launcher's),
// the encoding in which the applier hands every message to the scripts.
inline std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Output room of twice the input plus 4 is ample, because GBK never uses more bytes for a
  // character than UTF-8 does.
  std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv returns -1 on an unconvertible character or full output, and a marker text replaces the
  // result.
  if (rc == size_t(-1)) return "<not convertible>";
  out.resize(out.size() - ol);
  return out;
}

// What the applier reported.
struct Reports {
  // Result codes and messages in the order the callback received them.
  std::vector<std::pair<int, std::string>> results;
  // Each progress callback's two values, in order.
  std::vector<std::pair<double, double>> progress;

  static void OnProgress(double a, double b, void* ctx) { static_cast<Reports*>(ctx)->progress.push_back({a, b}); }
  static bool OnResult(int32_t code, const char* msg, void* ctx) {
    static_cast<Reports*>(ctx)->results.push_back({code, msg});
    return true;
  }
  bool Has(int code, const std::string& msg) const {
    for (const auto& r : results)
      if (r.first == code && r.second == msg) return true;
    return false;
  }
  int Count(int code) const {
    int n = 0;
    for (const auto& r : results) n += r.first == code;
    return n;
  }
  // The reports other than progress texts.
  std::vector<std::pair<int, std::string>> Failures() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& r : results)
      if (r.first != 9) out.push_back(r);
    return out;
  }
};

}  // namespace qmtest
