// Opening files that the launcher reads or writes as plain data. A path that
// names a FIFO, a device, a socket or a folder is refused at once: the open
// never blocks (O_NONBLOCK until the type has been checked), the type comes
// from the open descriptor itself (fstat, so no swap between check and use),
// and O_NONBLOCK is cleared again before the descriptor is handed out.
// Every descriptor is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qm::platform {

// openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, mode) that keeps only
// regular files. `flags` are open(2) flags (add O_NOFOLLOW where a link at the
// last component must not be followed); O_NONBLOCK in `flags` is kept.
// Returns the descriptor, or -1 with errno set (EISDIR for a folder, ENXIO for
// any other kind of file, or open's own error).
int OpenRegularFileAt(int dir_fd, const char* path, int flags, mode_t mode = 0666);

// An existing regular file opened for reading.
int OpenRegularFileForRead(const char* path, bool follow_links = true);

// fopen over OpenRegularFileAt: modes as fopen's ("rb", "a+", "w", ...; 'b',
// 't' and 'e' are accepted and ignored, 'x' means exclusive creation). A
// file it creates gets `create_mode` (less the umask).
FILE* FopenRegularFile(const char* path, const char* mode, mode_t create_mode = 0666);

// The whole content of the regular file at the system path `path`, in `out`
// (replaced). False when it cannot be opened (errno as the open left it: a
// missing file gives ENOENT), when a read fails, or when it holds more than
// `limit` bytes (EFBIG); `out` is then unspecified.
bool ReadRegularFile(const char* path, std::string& out, size_t limit = SIZE_MAX);
// The same from a descriptor already open, from its position to its end.
bool ReadWholeFd(int fd, std::string& out, size_t limit = SIZE_MAX);

}  // namespace qm::platform
