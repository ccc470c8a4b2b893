// The installation's "7z.exe": the unpacker the scripts run from the
// launcher's own folder (the map editor's package, for one). It hands its
// arguments unchanged to the system's 7-Zip (7zz of the 7zip package, else
// 7z of p7zip) and ends with its exit code. It stays the parent of that
// process, so the program the launcher finds and ends by path on quit is this
// one; the unpacker dies with it.
//
// An extraction ("x", "e") first lists the archive and refuses one whose
// declared unpacked size is more than the free space of the folder it
// unpacks into: 7-Zip writes no entry past its declared size, so a small
// package cannot fill the disk.
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qm::natives {
namespace {

volatile sig_atomic_t g_child = -1;

void Forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

// Only absolute folders of PATH are searched, then /usr/bin: the unpacker
// runs in the folder of a game, whose own files are never taken for it.
std::string FindSevenZip() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      std::string folder = all.substr(start, end - start);
      if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
      start = end + 1;
    }
  }
  folders.push_back("/usr/bin");
  for (const char* name : {"7zz", "7z"}) {
    for (const std::string& folder : folders) {
      std::string candidate = folder + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

// Runs 7-Zip with args (its own path first) and gives its standard output;
// false when it could not run or failed.
bool RunForOutput(const std::string& program, std::vector<std::string> args, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(2);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execv(program.c_str(), argv.data());
    _exit(2);
  }
  close(fds[1]);
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out->append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The sum of the entries' declared sizes in 7-Zip's technical listing
// ("-slt": the archive's own block, a line of dashes, then one block per
// entry with its "Size = " line). False when a size does not fit 64 bits.
bool DeclaredSize(const std::string& listing, uint64_t* total) {
  *total = 0;
  size_t start = listing.find("\n----------\n");
  if (start == std::string::npos) return true;  // no entries
  size_t pos = start;
  while ((pos = listing.find("\nSize = ", pos)) != std::string::npos) {
    pos += 8;
    uint64_t size = 0;
    while (pos < listing.size() && listing[pos] >= '0' && listing[pos] <= '9') {
      uint64_t digit = uint64_t(listing[pos] - '0');
      if (size > (UINT64_MAX - digit) / 10) return false;
      size = size * 10 + digit;
      ++pos;
    }
    if (*total > UINT64_MAX - size) return false;
    *total += size;
  }
  return true;
}

// Before an extraction: the archive's declared size must fit the free
// space of the output folder ("-o" + folder, else the current one).
// Returns 0 to go on, else the exit code to end with.
int CheckDeclaredSize(const std::string& program, int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "x") != 0 && std::strcmp(argv[1], "e") != 0)) return 0;
  std::vector<std::string> list = {program, "l", "-slt"};
  std::string folder = ".";
  for (int i = 2; i < argc; ++i) {
    list.push_back(argv[i]);
    if (std::strncmp(argv[i], "-o", 2) == 0 && argv[i][2] != '\0') folder = argv[i] + 2;
  }
  std::string listing;
  if (!RunForOutput(program, list, &listing)) {
    std::fprintf(stderr, "7z.exe: the archive cannot be listed\n");
    return 2;
  }
  uint64_t declared = 0;
  bool known = DeclaredSize(listing, &declared);
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) return 0;  // 7-Zip makes the folder and says what fails
  uint64_t free_bytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
  if (!known || declared > free_bytes) {
    std::fprintf(stderr, "7z.exe: the archive unpacks to %s bytes, more than the %llu bytes free in %s\n",
                 known ? std::to_string(declared).c_str() : "too many", static_cast<unsigned long long>(free_bytes),
                 folder.c_str());
    return 8;  // 7-Zip's own code for "not enough memory or disk space"
  }
  return 0;
}

}  // namespace
}  // namespace qm::natives

int main(int argc, char** argv) {
  using qm::natives::g_child;
  std::string program = qm::natives::FindSevenZip();
  if (program.empty()) {
    std::fprintf(stderr, "7z.exe: no 7-Zip program (7zz or 7z) is installed\n");
    return 2;  // 7-Zip's own code for a fatal error
  }
  if (int refused = qm::natives::CheckDeclaredSize(program, argc, argv)) return refused;
  std::vector<char*> args;
  args.push_back(program.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);

  struct sigaction forward {};
  forward.sa_handler = qm::natives::Forward;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &forward, nullptr);
  // Held back until the child is known (here) or has its own handlers back
  // (there): a signal in between is forwarded, not lost.
  sigset_t held, before;
  sigemptyset(&held);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &before);

  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "7z.exe: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    // Killed along with this process (the launcher ends it with SIGKILL).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(2);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "7z.exe: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(2);
  }
  g_child = child;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
