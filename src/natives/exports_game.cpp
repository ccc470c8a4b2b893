// Starting one of the game's programs with entries added to its
// environment. Secrets that the game's programs take (an account's login
// text) travel this way: every user of the machine can read every process's
// command line, while a process's environment is readable by its own user
// only.
#include "natives/exports_game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <cctype>
#include <string>
#include <vector>

#include "natives/cmdline.h"
#include "natives/spawn.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"

using namespace qm::natives;

namespace qm::natives {

namespace {

bool ValidName(const std::string& name) {
  if (name.empty() || !(std::isupper(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isupper(u) || std::isdigit(u) || c == '_')) return false;
  }
  return true;
}

// "NAME=value" lines; false when one is not of that form.
bool ParseEntries(const std::string& text, std::vector<std::string>* out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos || !ValidName(line.substr(0, eq))) return false;
    out->push_back(line);
  }
  return true;
}

}  // namespace

}  // namespace qm::natives

int32_t qm_shell_execute_env(const char* app, const char* cmdline, const char* curdir, const char* env, int32_t wait,
                             int32_t getexitcode) {
  // An exception ends the call as ERROR_GEN_FAILURE (31).
  return qm::runtime::ExportBarrier<int32_t>(
      getexitcode == 1 ? -1 : 31,
      [&]() -> int32_t {
        if (!app || !*app) {
          qm::runtime::LogInvalidParameter("qm_shell_execute_env");
          return -1;
        }
        int error_result = 0;
        int exit_code = -1;
        SpawnRequest req;
        req.program = qm::platform::ToSystemPath(app, true);
        struct stat st;
        if (stat(req.program.c_str(), &st) != 0) {
          error_result = WindowsErrorFromErrno(errno);
        } else if (!S_ISREG(st.st_mode)) {
          error_result = 5;  // ERROR_ACCESS_DENIED: only programs start here
        } else if (env && !qm::natives::ParseEntries(qm::platform::cp::GbkToUtf8(env), &req.env_add)) {
          error_result = 87;  // ERROR_INVALID_PARAMETER
        } else {
          req.argv = {req.program};
          if (cmdline) {
            auto args = SplitArguments(qm::platform::cp::GbkToUtf8(cmdline));
            req.argv.insert(req.argv.end(), args.begin(), args.end());
          }
          if (curdir && *curdir) req.cwd = qm::platform::ToSystemPath(curdir, true);
          req.new_session = wait != 1;
          pid_t pid = -1;
          int rc = Spawn(req, &pid);
          if (rc != 0) {
            error_result = WindowsErrorFromErrno(rc);
          } else if (wait == 1) {
            exit_code = WaitChild(pid);
          } else {
            ReapLater(pid);
          }
        }
        if (error_result != 0) {
          std::string line = "qm_shell_execute_env() returns " + std::to_string(error_result);
          qm::runtime::LogLine(line.c_str());
        }
        return getexitcode == 1 ? (error_result != 0 ? -1 : exit_code) : error_result;
      },
      [] { qm::runtime::LogLine("qm_shell_execute_env() returns 31"); });
}

// A copy of one of the game's programs under another name: the bytes and
// the permission bits, so the copy is a program too (a copy made by the
// scripts' own file functions could not be started).
bool qm_copy_program(const char* from, const char* to) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!from || !to || !*from || !*to) return false;
    std::string src = qm::platform::ToSystemPath(from, true), dst = qm::platform::ToSystemPath(to, true);
    // Regular files only, on both sides: a FIFO in the way fails at once
    // instead of blocking.
    qm::platform::UniqueFd in(qm::platform::OpenRegularFileForRead(src.c_str()));
    if (!in.valid()) return false;
    struct stat st;
    if (fstat(in.get(), &st) != 0) return false;
    qm::platform::UniqueFd out(
        qm::platform::OpenRegularFileAt(AT_FDCWD, dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777));
    if (!out.valid()) return false;
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = write(out.get(), buf + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    if (fchmod(out.get(), st.st_mode & 0777) != 0) ok = false;
    if (!out.Close()) ok = false;
    return ok;
  });
}
