// Looking at the running processes through /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::natives {

// The path made absolute against the current folder, with "." and ".."
// resolved by text and repeated separators folded (no link is followed).
std::string AbsolutePath(std::string_view path);

// Processes whose executable (/proc/<pid>/exe) is the given file: the path is
// compared, ignoring ASCII case, both as written (made absolute) and with its
// links resolved. At most max_processes entries of /proc are examined.
// *listed (when given) tells whether /proc could be read at all.
std::vector<pid_t> FindProcessesByPath(std::string_view path, bool break_on_first, size_t max_processes = 1024,
                                       bool* listed = nullptr);

// The launcher's own memory: resident set and private (anonymous + swapped)
// bytes. False when /proc cannot be read.
bool ReadOwnMemory(uint64_t* working_set, uint64_t* private_bytes);

}  // namespace qm::natives
