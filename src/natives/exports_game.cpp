// Starting one of the game's programs with entries added to its
// environment. Secrets that the game's programs take (an account's login
// text) travel this way: every user of the machine can read every process's
// command line, while a process's environment is readable by its own user
// only.
#include "natives/exports_game.h"
#include "natives/game_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "natives/cmdline.h"
#include "natives/spawn.h"
#include "natives/system_errors.h"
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

ProgramRun RunGameProgram(const std::string& app, const std::optional<std::string>& cmdline, const std::string& curdir,
                          const std::optional<std::string>& env, bool wait) {
  ProgramRun run;
  SpawnRequest req;
  req.program = platform::ToSystemPath(app, true);
  struct stat st;
  if (stat(req.program.c_str(), &st) != 0) {
    run.error = WindowsErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    run.error = 5;  // ERROR_ACCESS_DENIED: only programs start here
  } else if (env && !ParseEntries(platform::cp::GbkToUtf8(*env), &req.env_add)) {
    run.error = 87;  // ERROR_INVALID_PARAMETER
  } else {
    req.argv = {req.program};
    if (cmdline) {
      auto args = SplitArguments(platform::cp::GbkToUtf8(*cmdline));
      req.argv.insert(req.argv.end(), args.begin(), args.end());
    }
    if (!curdir.empty()) req.cwd = platform::ToSystemPath(curdir, true);
    req.new_session = !wait;
    pid_t pid = -1;
    int rc = Spawn(req, &pid);
    if (rc != 0) {
      run.error = WindowsErrorFromErrno(rc);
    } else if (wait) {
      run.exit_code = WaitChild(pid);
    } else {
      ReapLater(pid);
    }
  }
  if (run.error != 0) {
    std::string line = "qm_shell_execute_env() returns " + std::to_string(run.error);
    runtime::LogLine(line.c_str());
  }
  return run;
}

bool CopyProgram(const std::string& from, const std::string& to) {
  std::string src = platform::ToSystemPath(from, true), dst = platform::ToSystemPath(to, true);
  // Regular files only, on both sides: a FIFO in the way fails at once
  // instead of blocking.
  platform::UniqueFd in(platform::OpenRegularFileForRead(src.c_str()));
  if (!in.valid()) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return false;
  platform::UniqueFd out(
      platform::OpenRegularFileAt(AT_FDCWD, dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777));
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
}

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
        auto given = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
        const qm::natives::ProgramRun run =
            qm::natives::RunGameProgram(app, given(cmdline), curdir ? curdir : "", given(env), wait == 1);
        return getexitcode == 1 ? (run.error != 0 ? -1 : run.exit_code) : run.error;
      },
      [] { qm::runtime::LogLine("qm_shell_execute_env() returns 31"); });
}

// A copy of one of the game's programs under another name: the bytes and
// the permission bits, so the copy is a program too (a copy made by the
// scripts' own file functions could not be started).
bool qm_copy_program(const char* from, const char* to) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!from || !to || !*from || !*to) return false;
    return qm::natives::CopyProgram(from, to);
  });
}
