// Hand-made bsdiff 4 patches for the applier's tests.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_util.h"

namespace qmtest {

inline Bytes Bz(const Bytes& in) {
  unsigned int len = unsigned(in.size() + in.size() / 100 + 700);
  Bytes out(len);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                    const_cast<char*>(in.empty() ? "" : reinterpret_cast<const char*>(in.data())),
                                    unsigned(in.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(len);
  return out;
}

inline void PutOff(Bytes& b, int64_t v) {
  uint64_t m = uint64_t(v < 0 ? -v : v);
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(m >> (8 * i)));
  if (v < 0) b.back() |= 0x80;
}

struct Triple {
  int64_t add, copy, seek;
};

inline Bytes MakePatch(const std::vector<Triple>& ctrl, const Bytes& diff, const Bytes& extra, int64_t new_size) {
  Bytes c;
  for (const Triple& t : ctrl) {
    PutOff(c, t.add);
    PutOff(c, t.copy);
    PutOff(c, t.seek);
  }
  Bytes cz = Bz(c), dz = Bz(diff), ez = Bz(extra);
  Bytes p = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  PutOff(p, int64_t(cz.size()));
  PutOff(p, int64_t(dz.size()));
  PutOff(p, new_size);
  return Cat({p, cz, dz, ez});
}

}  // namespace qmtest
