// Starting and copying the game's own programs.
#pragma once

#include <optional>
#include <string>

namespace qm::natives {

// How a start of one of the game's programs went: a system error code (0
// when it started) and, when it was waited for, its exit code (-1 else).
struct ProgramRun {
  int error = 0;
  int exit_code = -1;
};
// Starts the program `app` (a GBK path; regular files only) with the
// arguments of the command-line text `cmdline` (split by the Windows rules),
// in the folder `curdir` when one is given, with the "NAME=value" lines of
// `env` added to its environment (all GBK). With `wait` the call waits for
// its end; otherwise the program gets a session of its own. A failure is
// logged with its code.
ProgramRun RunGameProgram(const std::string& app, const std::optional<std::string>& cmdline, const std::string& curdir,
                          const std::optional<std::string>& env, bool wait);

// Copies a program (GBK paths, regular files only) with its permission bits,
// so that the copy can be started too.
bool CopyProgram(const std::string& from, const std::string& to);

}  // namespace qm::natives
