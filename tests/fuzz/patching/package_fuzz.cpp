// Patch-package reader and applier on arbitrary packages, applied to a
// fresh small game folder in a private temporary folder each run.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "patching/patch_package.h"
#include "unit/common/temp_folder.h"

namespace {
// Private temporary folder, made once per process on the first Prepare call and empty until then.
std::string g_base;

void Prepare() {
  namespace fs = std::filesystem;
  if (g_base.empty()) {
    std::string tmpl = qm::test::TempPath("qm_package_fuzz_XXXXXX");
    g_base = mkdtemp(tmpl.data());
    // Removes the whole folder, game copy and package file, when the process exits.
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_base, ec);
    });
  }
  std::error_code ec;
  // Rebuilding the game folder on every run keeps one input's applied patch from changing what the
  // next input patches.
  fs::remove_all(g_base + "/game", ec);
  fs::create_directories(g_base + "/game/sub", ec);
  int fd = open((g_base + "/game/a.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!write(fd, "old", 3);
    close(fd);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Prepare();
  std::string pkg = g_base + "/pkg.bin";
  // The applier takes a package path, so the input goes to a file first; O_TRUNC drops a longer
  // earlier input's tail.
  int fd = open(pkg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  (void)!write(fd, data, size);
  close(fd);
  qm::patching::PatchOptions opts;
  // Caps output at 1u << 20, that is 1048576 bytes.
  opts.max_output = 1u << 20;
  std::string target = g_base + "/game/";
  qm::patching::ApplyPatchPackage(target.c_str(), pkg.c_str(), nullptr, nullptr, nullptr, opts);
  return 0;
}
