// The MD5 of many files at once, for the repair's look at a game folder.
//
// One MD5 stream is a chain of 64 dependent steps per block: each step
// waits for the one before it, and most of a processor's units stay idle.
// Here each thread runs the steps of up to four files side by side in one
// loop (one independent chain per file), so that a thread hashes two files
// in little more than the time of one. A file's digest is still the MD5 of
// its whole content, read from start to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::downloader {

// The MD5 of each regular file in `paths` as lower-case hex, in the same
// order; empty for a file that cannot be opened or read. The files are
// taken in the order given (put the largest first so that the threads end
// together) by up to `threads` threads; `done` grows by the bytes read.
std::vector<std::string> Md5OfFiles(const std::vector<std::filesystem::path>& paths, int threads,
                                    std::atomic<int64_t>* done);

}  // namespace qm::downloader
