// Starting, finding and ending programs by their (GBK, Windows-shaped) paths;
// the process exports (natives/exports_processes.h) are their script face.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qm::natives {

// Starts `app` with the Windows command line `cmdline` (its first word is the
// program's own name; an empty one stands for `app`) in `curdir` (empty: this
// process's folder), waiting for its end when `wait`. 0 when it started (and
// ended), else the Windows error code of the failure, or -1.
int32_t StartProgram(const std::string& app, const std::string& cmdline, const std::string& curdir, bool wait);

// Opens `app`: an address or a document with the system's opener, a program
// with `cmdline` as its arguments. With `get_exit_code` the answer is the
// program's exit code (-1 when not waited for or not started), else 0 or the
// Windows error code, which is logged.
int32_t ShellExecuteFile(const std::string& app, const std::string& cmdline, const std::string& curdir, bool wait,
                         bool get_exit_code);

// How many running processes run the program `file` (only the first when
// `break_on_first`); `pid` gets the last one found. -2 for an empty path, -3
// when the process table cannot be read.
int32_t CountRunningProcesses(const std::string& file, bool break_on_first, uint32_t& pid);

// Ends (SIGKILL) the first process found running `file`; answers as
// CountRunningProcesses.
int32_t KillRunningProcess(const std::string& file);

// Runs a command line (GBK; its program a path or a name looked up in PATH)
// with its output dropped, waiting up to a second for its end.
void RunCommandSilently(const std::string& cmd);

// A running command whose output (and error output) the caller reads.
struct CommandPipe {
  int fd;
  pid_t pid;
};
// Starts a command line (GBK) with its output on a pipe; null when it could
// not start.
std::unique_ptr<CommandPipe> OpenCommandPipe(const std::string& cmd);
// Reads what the command wrote, up to `size` bytes, waiting for some; 0 at
// its end or on a failure.
int32_t ReadCommandPipe(CommandPipe& pipe, char* buffer, size_t size);
// Closes the pipe; the command is reaped when it ends.
void CloseCommandPipe(std::unique_ptr<CommandPipe> pipe);

// The scripts' handles of pipes: KeepCommandPipe takes a pipe into the table
// and answers its handle (null for no pipe); FindCommandPipe answers the
// pipe of a handle the table holds, else null; DropCommandPipe takes it out
// (false for a handle it does not hold), and the pipe closes once no read
// uses it any more.
void* KeepCommandPipe(std::unique_ptr<CommandPipe> pipe);
std::shared_ptr<CommandPipe> FindCommandPipe(void* handle);
bool DropCommandPipe(void* handle);

}  // namespace qm::natives
