/*
 * Opens paths only when they turn out to be regular files, wrapping openat for raw descriptors,
 * for FILE streams and for whole-file reads. OpenRegularFileAt checks the type on the open
 * descriptor. FopenRegularFile turns an fopen mode string into open flags before calling it.
 * ReadRegularFile hands its descriptor to ReadWholeFd inside a UniqueFd, so it is closed on every
 * return.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace qm::platform {

int OpenRegularFileAt(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd = openat(dir_fd, path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is saved around close so that the caller sees the fstat error.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  if (!(flags & O_NONBLOCK)) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int OpenRegularFileForRead(const char* path, bool follow_links) {
  return OpenRegularFileAt(AT_FDCWD, path, O_RDONLY | (follow_links ? 0 : O_NOFOLLOW));
}

FILE* FopenRegularFile(const char* path, const char* mode, mode_t create_mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = 0;
  std::string fmode;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  fmode.push_back(mode[0]);
  // Only '+' and 'x' change the flags; letters after a ',' are not looked at, and fdopen gets just
  // the first letter plus '+'.
  for (const char* p = mode + 1; *p && *p != ','; ++p) {
    if (*p == '+') {
      flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
      fmode.push_back('+');
    } else if (*p == 'x') {
      flags |= O_EXCL;
    }
  }
  int fd = OpenRegularFileAt(AT_FDCWD, path, flags, create_mode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, fmode.c_str());
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

bool ReadRegularFile(const char* path, std::string& out, size_t limit) {
  UniqueFd fd(OpenRegularFileForRead(path));
  return fd.valid() && ReadWholeFd(fd.get(), out, limit);
}

bool ReadWholeFd(int fd, std::string& out, size_t limit) {
  out.clear();
  // Read straight into the text: the size the file has now and one byte more
  // (so that the end shows without a resize), then more while it grows. A
  // file that tells no size (/proc) starts with a page.
  struct stat st;
  size_t expected = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  if (expected > limit) {
    errno = EFBIG;
    return false;
  }
  // Example: a 10-byte file gets 11 bytes, the second read returns 0 into the spare byte, and the
  // text shrinks to 10; a /proc file with limit 10000 grows 4096, 8192, then 10001.
  out.resize(expected > 0 ? expected + 1 : limit < 4096 ? limit + 1 : 4096);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() < limit / 2 ? out.size() * 2 : limit + 1);
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // The buffer can reach limit + 1, so that a single byte past the limit shows an oversized
    // file.
    if (got > limit) {
      errno = EFBIG;
      return false;
    }
  }
  out.resize(got);
  return true;
}

}  // namespace qm::platform
