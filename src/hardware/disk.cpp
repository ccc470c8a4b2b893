/*
 * Finds the machine's disks under /sys/block and answers their identity, their size and whether
 * storage is solid-state, reading every path through the hardware-root helpers. The serial search
 * tries the sysfs serial files, then the SCSI page 0x80 through SerialFromVpdPage80, then udev's
 * record. IsDriveSsd turns a path into a major:minor pair for IsBlockDeviceSsd, which walks from a
 * partition or stacked volume down to one disk's rotational flag.
 */
#include "hardware/disk.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>

#include "hardware/client_info.h"
#include "hardware/hw_base.h"
#include "platform/path.h"
#include "runtime/text.h"

namespace qm::hardware {
namespace {

// True when every byte is printable ASCII (0x20 through 0x7E); an empty text passes, so callers
// check emptiness themselves.
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Returns the first non-empty printable answer, in order: the two sysfs serial files, the
// unit-serial page (read up to 4096 bytes), then the udev data file named b plus the disk's
// major:minor; empty when none answers.
std::string DiskSerial(const std::string& disk) {
  std::string base = "/sys/block/" + disk;
  for (const char* f : {"/device/serial", "/serial"}) {
    std::string s = runtime::Trim(ReadRootLine(base + f));
    if (!s.empty() && Printable(s)) return s;
  }
  std::string page;
  if (ReadRootFile(base + "/device/vpd_pg80", page, 4096)) {
    std::string s = SerialFromVpdPage80(page);
    if (!s.empty()) return s;
  }
  // udev's record of the disk.
  std::string dev = ReadRootLine(base + "/dev");
  std::string udev;
  if (!dev.empty() && ReadRootFile("/run/udev/data/b" + dev, udev)) {
    for (const std::string& line : SplitLines(udev)) {
      const char key[] = "E:ID_SERIAL_SHORT=";
      // sizeof key - 1 leaves out the terminator, so the line "E:ID_SERIAL_SHORT= ABC1 " yields
      // "ABC1" after trimming.
      if (line.compare(0, sizeof key - 1, key) == 0) {
        std::string s = runtime::Trim(line.substr(sizeof key - 1));
        if (!s.empty() && Printable(s)) return s;
      }
    }
  }
  return {};
}

// The directory a /sys/dev/block entry stands for, relative to the root,
// with symbolic links resolved inside the root.
std::string ResolveUnderRoot(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(RootPath(path).c_str(), buf)) return {};
  std::string real = buf;
  if (HardwareRootIsSystem()) return real;
  char rootbuf[PATH_MAX];
  if (!realpath(HardwareRoot().c_str(), rootbuf)) return {};
  std::string root = rootbuf;
  // Example: with root /tmp/hw, a resolved /tmp/hw/sys/devices/x/sda gives /sys/devices/x/sda; a
  // link that leads outside the root gives empty.
  if (real.compare(0, root.size(), root) != 0) return {};
  return real.substr(root.size());
}

}  // namespace

std::vector<std::string> PhysicalDisks() {
  std::vector<std::string> disks;
  for (const std::string& name : ListRootDir("/sys/block")) {
    static const char* const kSkip[] = {"loop", "ram", "zram", "sr", "fd", "dm-", "md", "nbd"};
    bool skip = false;
    // Prefix match: dm-0, md127 and nbd0 are dropped, while sda and nvme0n1 are kept; the order is
    // ListRootDir's.
    for (const char* p : kSkip) skip = skip || name.compare(0, std::strlen(p), p) == 0;
    if (skip) continue;
    disks.push_back(name);
  }
  return disks;
}

std::string SerialFromVpdPage80(const std::string& page) {
  // Byte 1 is the page code and bytes 2..3 are the big-endian length: 00 80 00 08 followed by
  // eight bytes gives len 8; a length past the page's end gives empty.
  if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80) return {};
  size_t len = (static_cast<unsigned char>(page[2]) << 8) | static_cast<unsigned char>(page[3]);
  if (len > page.size() - 4) return {};
  std::string s = page.substr(4, len);
  size_t zero = s.find('\0');
  if (zero != std::string::npos) s.resize(zero);
  s = runtime::Trim(s);
  return Printable(s) ? s : std::string();
}

int GetDiskSerial(char* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  out[0] = 0;
  try {
    for (const std::string& disk : PhysicalDisks()) {
      std::string serial = DiskSerial(disk);
      if (serial.empty()) continue;
      std::string model = runtime::Trim(ReadRootLine("/sys/block/" + disk + "/device/model"));
      std::string text = model + "-" + serial;
      // Cut to capacity - 1 bytes: capacity 8 and "Model-AB12" write "Model-A"; an empty model
      // still gives "-" plus the serial.
      size_t n = std::min(text.size(), capacity - 1);
      std::memcpy(out, text.data(), n);
      out[n] = 0;
      return 1;
    }
  } catch (...) {
  }
  return 0;
}

int32_t GetDiskSizeGb() {
  for (const std::string& disk : PhysicalDisks()) {
    std::string size = ReadRootLine("/sys/block/" + disk + "/size");
    if (size.empty()) continue;
    unsigned long long sectors = std::strtoull(size.c_str(), nullptr, 10);
    // The size file counts 512-byte sectors: 1953525168 sectors are 1000204886016 bytes, which
    // shift down to 931 GiB, truncated.
    return static_cast<int32_t>((sectors * 512ULL) >> 30);
  }
  return 0;
}

int32_t IsBlockDeviceSsd(const std::string& major_minor) {
  std::string dir = ResolveUnderRoot("/sys/dev/block/" + major_minor);
  // At most eight steps, each climbing from a partition to its disk or following the lone slave of
  // a stacked volume; a failed resolution empties dir and ends with -1.
  for (int depth = 0; !dir.empty() && depth < 8; ++depth) {
    if (RootPathExists(dir + "/partition")) {
      dir = dir.substr(0, dir.rfind('/'));
      continue;
    }
    std::vector<std::string> slaves = ListRootDir(dir + "/slaves");
    if (!slaves.empty()) {
      if (slaves.size() != 1) return -1;  // a volume over several disks
      dir = ResolveUnderRoot(dir + "/slaves/" + slaves.front());
      continue;
    }
    std::string rotational = ReadRootLine(dir + "/queue/rotational");
    // Only the exact texts 0 and 1 decide; a missing or other rotational value gives -1.
    if (rotational == "0") return 1;
    if (rotational == "1") return 0;
    return -1;
  }
  return -1;
}

int32_t IsDriveSsd(const std::string& volume_path) {
  try {
    std::string p = volume_path;
    if (p.compare(0, 4, "\\\\.\\") == 0) p = p.substr(4);
    if (p.size() == 2 && p[1] == ':') p += "\\";
    std::string sys;
    if (!p.empty() && p[0] == '/') {
      sys = p;
    } else {
      sys = platform::ToSystemPath(p);
    }
    struct stat st;
    if (stat(sys.c_str(), &st) != 0) return -1;
    // A block device node names its own device number; any other file names the device holding it.
    // Major 8 and minor 1 become "8:1".
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    return IsBlockDeviceSsd(std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  } catch (...) {
    return -1;
  }
}

}  // namespace qm::hardware
