// bsdiff 4 ("BSDIFF40") patch applier: the old file and the new file are held
// whole in memory; the control, diff and extra streams are bzip2 streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm::patching {

// Thrown for every failure inside the applier; the export turns it into its
// result.
struct BsPatchException {
  int code = 1;
};

// Largest new file the applier builds (files of 4 GiB or more are beyond
// what the patches describe).
inline constexpr int64_t kBsMaxNewSize = (int64_t{1} << 32) - 1;

struct BsPatchOutput {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Whether the diff and extra streams are decoded on two threads: kAuto
// does so for new files of kBsSplitMinSize bytes or more. The result and
// the refusals are the same either way.
enum class BsThreads { kAuto, kOff, kOn };
inline constexpr int64_t kBsSplitMinSize = int64_t{1} << 20;

// Applies a patch held in memory to an old file held in memory and returns
// the new file's bytes; throws BsPatchException on failure.
BsPatchOutput BsPatchBuffers(const uint8_t* old_data, size_t old_len, const uint8_t* patch, size_t patch_len,
                             int64_t max_new_size = kBsMaxNewSize, BsThreads threads = BsThreads::kAuto);

// Runs the applier with an argument list ("bspatch", oldfile, newfile,
// patch). Returns 0; throws BsPatchException on failure.
int BsPatchMain(int argc, const char* const argv[], int64_t max_new_size = kBsMaxNewSize);
// Patches the GBK paths' files as the command line "bspatch.exe old new
// patch" does (the old file's name matched as a game file): 0, or the code
// of the failure.
int BsPatchFiles(const std::string& old_file, const std::string& new_file, const std::string& patch);

}  // namespace qm::patching
