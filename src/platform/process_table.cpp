/*
 * Reads process information straight from /proc: the numeric entries, exe links, mapped file
 * paths, a process's stat line and the boot time from /proc/stat. Each function opens its own file
 * per call and keeps no state, so a process that has ended or belongs to another user just yields
 * empty or false results.
 */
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

// The mark the kernel puts after the path of a file replaced or removed.
constexpr std::string_view kDeleted = " (deleted)";

// A path no longer than the mark itself is kept whole.
void DropDeletedMark(std::string& path) {
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX + 32];
  // readlink adds no terminator, so the text is built from the returned length; a failure or an
  // empty link gives an empty string.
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
    // Names such as self or sys fail the number test and are neither passed on nor counted toward
    // max.
    if (pid <= 0 || *end != '\0') continue;
    if (++seen > max) break;
    if (!fn(static_cast<pid_t>(pid))) break;
  }
  // True even when max or fn stopped the walk early.
  return true;
}

std::string ProcessExecutable(pid_t pid) {
  std::string out = ReadLink("/proc/" + std::to_string(pid) + "/exe");
  DropDeletedMark(out);
  return out;
}

std::vector<std::string> ProcessMappedFiles(pid_t pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    // Anonymous lines such as [heap] hold no '/' and are skipped; a file mapped in several ranges
    // appears once per line.
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    DropDeletedMark(path);
    out.push_back(std::move(path));
  }
  return out;
}

std::string OwnExecutablePath() { return ReadLink("/proc/self/exe"); }

bool ReadProcessStat(int pid, ProcessStat& out) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The name is in parentheses and may hold both of them and spaces.
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream rest(line.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  std::string state, skip;
  long long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  for (int i = 0; i < 7 && rest; ++i) rest >> skip;
  unsigned long long utime = 0, stime = 0, st = 0;
  rest >> utime >> stime;
  for (int i = 0; i < 6 && rest; ++i) rest >> skip;
  rest >> st;
  // A line cut short before starttime fails the stream, and the whole read is refused.
  if (!rest) return false;
  // With the line "42 (a) b) S 1 ...", the first '(' and the last ')' give the name "a) b".
  out.name = line.substr(open + 1, close - open - 1);
  out.state = state.empty() ? 0 : state[0];
  out.parent = static_cast<int>(ppid);
  out.session = static_cast<int>(session);
  out.user_time = utime;
  out.kernel_time = stime;
  out.start_time = st;
  return true;
}

unsigned long long BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // The number follows the six characters of "btime ".
    if (line.rfind("btime ", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace qm::platform
