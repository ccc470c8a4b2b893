#include "platform/process_table.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

namespace qm::platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX + 32];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool ForEachProcess(size_t max, const std::function<bool(pid_t)>& fn) {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc"));
  if (!dir) return false;
  size_t seen = 0;
  while (dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (++seen > max) break;
    if (!fn(static_cast<pid_t>(pid))) break;
  }
  return true;
}

std::string ProcessExecutable(pid_t pid) {
  std::string out = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  // A program file replaced or removed while running.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    out.resize(out.size() - kDeleted.size());
  return out;
}

std::string OwnExecutablePath() { return ReadLink("/proc/self/exe"); }

bool ReadProcessStat(int pid, ProcessStat& out) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  std::string state;
  long long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  out.state = state.empty() ? 0 : state[0];
  std::string skip;
  for (int i = 0; i < 15 && rest; ++i) rest >> skip;
  unsigned long long st = 0;
  rest >> st;
  if (!rest) return false;
  out.parent = static_cast<int>(ppid);
  out.session = static_cast<int>(session);
  out.start_time = st;
  return true;
}

}  // namespace qm::platform
