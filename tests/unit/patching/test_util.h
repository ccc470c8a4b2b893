// Helpers shared by the patching tests: temporary folders, files, reference
// tools run as child processes, and a small VCDIFF writer for hand-made
// deltas.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "unit/common/test_files.h"

// posix_spawnp below hands the process environment on to the tool.
extern char** environ;

namespace qmtest {

using Bytes = std::vector<uint8_t>;

using qm::test::ReadBytes;
using qm::test::TempDir;
using qm::test::WriteFile;

// lstat does not follow a final symlink, so a link counts as existing even when its target is
// gone.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Runs a program with its arguments (no shell); returns its exit status or -1.
inline int RunTool(const std::vector<std::string>& argv, const std::string& stdout_path = "") {
  // The strings stay owned by argv; args only points into them and ends with the null that
  // posix_spawnp needs.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to stdout_path, created or truncated, when one is given, else to
  // /dev/null; standard error always goes to /dev/null.
  if (!stdout_path.empty())
    posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried until it returns the child, so an interrupted wait does not lose the
  // status.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal gives -1, the same as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// command -v exits with 0 only when the shell finds the name, so the lookup follows the shell's
// PATH.
inline bool HaveTool(const std::string& name) { return RunTool({"sh", "-c", "command -v " + name}) == 0; }

// Deterministic test data: random bytes mixed with text-like runs.
inline Bytes MakeData(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on every run. Runs are 1 to 200 bytes long: kind 0 cycles
  // through 'a' to 'g', kind 1 is zeros, and kinds 2 and 3 are random, so about half the output is
  // random.
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    uint32_t kind = rng() % 4;
    size_t len = 1 + rng() % 200;
    for (size_t i = 0; i < len && out.size() < n; ++i) {
      if (kind == 0)
        out.push_back(uint8_t('a' + (i % 7)));
      else if (kind == 1)
        out.push_back(0);
      else
        out.push_back(uint8_t(rng()));
    }
  }
  return out;
}

// A changed copy of `src`: edits, insertions, deletions and moved blocks.
inline Bytes Mutate(const Bytes& src, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  size_t i = 0;
  while (i < src.size()) {
    // Each step draws a length from 1 to 4000. Ops 0 to 5 copy the next bytes of src, 6 inserts
    // len % 300 random bytes, 7 skips ahead, 8 copies from a random spot, and the rest insert a
    // run of len % 500 equal bytes. Only copy and skip advance i, and an empty src gives empty
    // output.
    uint32_t op = rng() % 10;
    size_t len = 1 + rng() % 4000;
    if (op < 6) {
      size_t n = std::min(len, src.size() - i);
      out.insert(out.end(), src.begin() + long(i), src.begin() + long(i + n));
      i += n;
    } else if (op == 6) {
      for (size_t k = 0; k < len % 300; ++k) out.push_back(uint8_t(rng()));
    } else if (op == 7) {
      i += std::min(len, src.size() - i);
    } else if (op == 8 && !src.empty()) {
      size_t from = rng() % src.size();
      size_t n = std::min(len, src.size() - from);
      out.insert(out.end(), src.begin() + long(from), src.begin() + long(from + n));
    } else {
      out.insert(out.end(), len % 500, uint8_t(rng()));
    }
  }
  return out;
}

// ---- hand-made VCDIFF ----
inline void PutInt(Bytes& b, uint64_t v) {
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = uint8_t(v & 0x7f);
    v >>= 7;
  } while (v);
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(tmp[i] | (i ? 0x80 : 0)));
}

inline Bytes VcdHeader(uint8_t ind = 0, const Bytes& rest = {}) {
  // The fourth byte is the version, which must be 0, then ind, the header indicator. rest follows
  // raw, and the caller makes it fit the bits set in ind.
  Bytes b = {0xD6, 0xC3, 0xC4, 0x00, ind};
  for (uint8_t c : rest) b.push_back(c);
  return b;
}

struct VcdWin {
  uint8_t ind = 0;  // 0x01 source, 0x02 target, 0x04 checksum
  // sslen and sspos are written only when ind's low two bits are exactly 1 or 2. tlen is summed by
  // the instruction helpers, but tests may overwrite it to build bad windows.
  uint64_t sslen = 0, sspos = 0;
  uint64_t tlen = 0;
  // The delta indicator byte, written as is.
  uint8_t del = 0;
  Bytes data, inst, addr;
  bool checksum_from_target = false;  // compute the Adler-32 of `expect`
  uint32_t checksum = 0;
  // Added to the body's real length in the encoding-length field, so tests can declare a length
  // that differs from the body.
  int64_t enc_len_adjust = 0;

  // Instruction helpers on the default code table.
  VcdWin& Add(const Bytes& bytes) {
    // Opcode 1 is ADD with its size given in the instruction section; the bytes go to the data
    // section.
    inst.push_back(1);
    PutInt(inst, bytes.size());
    data.insert(data.end(), bytes.begin(), bytes.end());
    tlen += bytes.size();
    return *this;
  }
  VcdWin& RunOf(uint8_t byte, uint64_t n) {
    // Opcode 0 is RUN with a separate size; its one data byte is repeated n times.
    inst.push_back(0);
    PutInt(inst, n);
    data.push_back(byte);
    tlen += n;
    return *this;
  }
  VcdWin& Copy(uint64_t n, uint64_t address, int mode = 0) {
    // In the default table, COPY with a separate size is opcode 19 plus 16 per mode: mode 1 is 35
    // and mode 6 is 115. The address is stored already in the mode's encoded form.
    inst.push_back(uint8_t(19 + 16 * mode));
    PutInt(inst, n);
    PutInt(addr, address);
    tlen += n;
    return *this;
  }
  Bytes Encode() const {
    Bytes b;
    b.push_back(ind);
    if ((ind & 3) == 1 || (ind & 3) == 2) {
      PutInt(b, sslen);
      PutInt(b, sspos);
    }
    Bytes body;
    PutInt(body, tlen);
    body.push_back(del);
    PutInt(body, data.size());
    PutInt(body, inst.size());
    PutInt(body, addr.size());
    // With the checksum bit set, the checksum follows the three section lengths as four big-endian
    // bytes.
    if (ind & 4) {
      body.push_back(uint8_t(checksum >> 24));
      body.push_back(uint8_t(checksum >> 16));
      body.push_back(uint8_t(checksum >> 8));
      body.push_back(uint8_t(checksum));
    }
    body.insert(body.end(), data.begin(), data.end());
    body.insert(body.end(), inst.begin(), inst.end());
    body.insert(body.end(), addr.begin(), addr.end());
    // The encoding length counts every byte after itself, so the body is built first to know its
    // size.
    PutInt(b, uint64_t(int64_t(body.size()) + enc_len_adjust));
    b.insert(b.end(), body.begin(), body.end());
    return b;
  }
};

// Adler-32 from the initial value 1, as zlib starts a fresh checksum.
inline uint32_t Adler(const Bytes& b) { return uint32_t(adler32_z(1, b.data(), b.size())); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace qmtest
