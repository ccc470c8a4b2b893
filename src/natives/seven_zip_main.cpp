// The installation's "7z.exe": the unpacker the scripts run from the
// launcher's own folder (the map editor's package, for one). It hands its
// arguments unchanged to the system's 7-Zip (7zz of the 7zip package, else
// 7z of p7zip) and ends with its exit code. It stays the parent of that
// process, so the program the launcher finds and ends by path on quit is this
// one; the unpacker dies with it.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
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

}  // namespace
}  // namespace qm::natives

int main(int argc, char** argv) {
  using qm::natives::g_child;
  std::string program = qm::natives::FindSevenZip();
  if (program.empty()) {
    std::fprintf(stderr, "7z.exe: no 7-Zip program (7zz or 7z) is installed\n");
    return 2;  // 7-Zip's own code for a fatal error
  }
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
