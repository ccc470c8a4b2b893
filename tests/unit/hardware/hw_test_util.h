// Helpers of the hardware tests: fixture machines copied into a scratch
// folder, a fake "nvidia-smi" on PATH and SMBIOS blobs built in memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hardware/gpu_probe.h"
#include "hardware/hw_base.h"
#include "unit/common/test_files.h"

namespace hwtest {

namespace fs = std::filesystem;

inline std::string SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

using qm::test::ReadFile;
using qm::test::TempDir;
using qm::test::WriteFile;

// Little-endian SMBIOS structure builder.
struct SmbiosBlob {
  std::string table;

  // A structure of `type` whose formatted part is `formatted` (header
  // included, length byte fixed up) and its strings.
  SmbiosBlob& Add(uint8_t type, std::string formatted, const std::vector<std::string>& strings) {
    formatted[0] = static_cast<char>(type);
    formatted[1] = static_cast<char>(formatted.size());
    table += formatted;
    if (strings.empty()) {
      table += std::string("\0\0", 2);
    } else {
      for (const std::string& s : strings) table += s + std::string("\0", 1);
      table += std::string("\0", 1);
    }
    return *this;
  }
  SmbiosBlob& End() { return Add(127, std::string(4, '\0'), {}); }
};

inline void Put16(std::string& s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The formatted part of a memory device (type 17), 0x28 bytes (version 2.8).
inline std::string MemoryDeviceStruct(uint16_t size_mb, uint16_t speed, uint8_t type, size_t length = 0x28) {
  std::string s(std::max<size_t>(length, 0x28), '\0');
  Put16(s, 0x0C, size_mb);
  s[0x10] = 1;  // device locator: string 1
  s[0x11] = 2;  // bank locator: string 2
  s[0x12] = static_cast<char>(type);
  Put16(s, 0x15, speed);
  s[0x17] = 3;  // manufacturer: string 3
  s.resize(length);
  return s;
}

inline std::string EntryPoint3(uint8_t major, uint8_t minor) {
  std::string e(24, '\0');
  e.replace(0, 5, "_SM3_");
  e[6] = 1;
  e[7] = static_cast<char>(major);
  e[8] = static_cast<char>(minor);
  return e;
}

inline void WriteSmbios(const fs::path& root, const std::string& entry, const std::string& table) {
  WriteFile(root / "sys/firmware/dmi/tables/smbios_entry_point", entry);
  WriteFile(root / "sys/firmware/dmi/tables/DMI", table);
}

// Copies fixture machine `name` into a scratch folder and makes it the
// hardware root; restores "/" at the end.
class FixtureMachine {
 public:
  explicit FixtureMachine(const std::string& name) {
    fs::path src = fs::path(SourceDir()) / "tests/unit/hardware/fixtures" / name;
    fs::copy(src, scratch_.dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    qm::hardware::SetHardwareRoot(scratch_.dir().string());
  }
  ~FixtureMachine() { qm::hardware::SetHardwareRoot("/"); }
  fs::path root() const { return scratch_.dir(); }

 private:
  TempDir scratch_;
};

// A fake "nvidia-smi" first on PATH for the life of the object.
class FakeNvidiaSmi {
 public:
  explicit FakeNvidiaSmi(const std::string& script_body) {
    fs::path tool = dir_.dir() / "nvidia-smi";
    WriteFile(tool, "#!/bin/sh\n" + script_body + "\n");
    fs::permissions(tool, fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    setenv("PATH", (dir_.dir().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeNvidiaSmi() { setenv("PATH", old_path_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Runs the test in another current folder.
class CurrentDir {
 public:
  explicit CurrentDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~CurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

inline std::vector<qm::hardware::GpuAdapter>& FakeGpus() {
  static std::vector<qm::hardware::GpuAdapter> list;
  return list;
}
inline std::vector<qm::hardware::GpuAdapter> FakeGpuSource() { return FakeGpus(); }

inline qm::hardware::GpuAdapter Gpu(uint32_t vendor, uint32_t device, uint32_t dedicated_mb, bool integrated = false) {
  qm::hardware::GpuAdapter a;
  a.vendor = vendor;
  a.device = device;
  a.dedicatedMB = integrated ? 0 : dedicated_mb;
  a.integrated = integrated;
  a.apiVersion = (1u << 22) | (3u << 12);
  return a;
}

// The fixture laptop as the machine being collected: an Intel integrated
// adapter beside an NVIDIA RTX 3050 Mobile with `nvidia_mb` dedicated MB, a
// fake "nvidia-smi" running `smi_body`, and a scratch current folder. The
// adapter source stays set afterwards; tests that clear it do so themselves.
class LaptopCollection {
 public:
  explicit LaptopCollection(uint32_t nvidia_mb = 4096, const std::string& smi_body = "echo '4096, 300'")
      : smi_(smi_body), in_(cwd_.dir()) {
    qm::hardware::SetGpuAdapterSourceForTest(&FakeGpuSource);
    FakeGpus() = {Gpu(0x8086, 0x46A6, 0, true), Gpu(0x10DE, 0x25A2, nvidia_mb)};
  }

 private:
  FixtureMachine machine_{"laptop"};
  FakeNvidiaSmi smi_;
  TempDir cwd_;
  CurrentDir in_;
};

}  // namespace hwtest
