// Helpers of the zip reader and crash-archive tests: archives written byte by
// byte (for names, headers and extra fields the zip tool would never write),
// archives made by the zip tool, and small file helpers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "unit/common/test_files.h"
#include "unit/common/zip_writing.h"

namespace qm::test {

struct RawZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  uint16_t made_by = 0x031e;  // Unix host, version 3.0
  uint32_t external = 0100644u << 16;
  std::string local_extra;
  uint16_t dos_time = 0x6000;  // 12:00:00
  uint16_t dos_date = 0x5821;  // 2024-01-01
  std::string password;        // traditional encryption when not empty
  int bad_check_byte = 0;      // 1: the header's check byte is wrong
  int32_t crc_delta = 0;       // added to the stored CRC
};

// A whole archive of the given entries (no data descriptors).
inline std::string BuildZip(const std::vector<RawZipEntry>& entries) {
  std::string out, central;
  for (const RawZipEntry& e : entries) {
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::string payload = e.deflate ? RawDeflate(e.data) : e.data;
    uint16_t flag = 0x0800;  // UTF-8 names
    if (!e.password.empty()) {
      flag |= 1;
      ZipEncrypter enc(e.password);
      std::string header(11, '\x5a');
      header.push_back(static_cast<char>((crc >> 24) ^ (e.bad_check_byte ? 0x01 : 0)));
      std::string sealed;
      for (char c : header + payload) sealed.push_back(static_cast<char>(enc.Encrypt(static_cast<uint8_t>(c))));
      payload = sealed;
    }
    uint32_t stored_crc = crc + static_cast<uint32_t>(e.crc_delta);
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& s) {
      PutLe(s, flag, 2);
      PutLe(s, e.deflate ? 8 : 0, 2);
      PutLe(s, e.dos_time, 2);
      PutLe(s, e.dos_date, 2);
      PutLe(s, stored_crc, 4);
      PutLe(s, payload.size(), 4);
      PutLe(s, e.data.size(), 4);
      PutLe(s, e.name.size(), 2);
    };
    PutLe(out, 0x04034b50, 4);
    PutLe(out, 20, 2);
    common(out);
    PutLe(out, e.local_extra.size(), 2);
    out += e.name + e.local_extra + payload;

    PutLe(central, 0x02014b50, 4);
    PutLe(central, e.made_by, 2);
    PutLe(central, 20, 2);
    common(central);
    PutLe(central, 0, 2);  // extra
    PutLe(central, 0, 2);  // comment
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    PutLe(central, e.external, 4);
    PutLe(central, offset, 4);
    central += e.name;
  }
  uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 4);
  PutLe(out, entries.size(), 2);
  PutLe(out, entries.size(), 2);
  PutLe(out, central.size(), 4);
  PutLe(out, central_offset, 4);
  PutLe(out, 0, 2);
  return out;
}

// An extended-timestamp block ("UT") with the given flags and times.
inline std::string UtBlock(uint8_t flags, const std::vector<uint32_t>& times) {
  std::string data(1, static_cast<char>(flags));
  for (uint32_t t : times) PutLe(data, t, 4);
  std::string block = "UT";
  PutLe(block, data.size(), 2);
  return block + data;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a program (argv, no shell) in `dir`; its exit code, -1 when it could
// not run.
inline int RunIn(const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = ::open("/dev/null", 1);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveZipTool() { return RunIn("/", {"zip", "-v"}) == 0; }

inline std::u16string U16(const std::string& utf8) { return qm::platform::cp::Utf8ToUtf16(utf8); }

}  // namespace qm::test
