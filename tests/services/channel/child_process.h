// A child process for tests: stdin and stdout on pipes, lines read with a
// time bound, killed (by its own pid) when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChildProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    ssize_t w = write(in_, l.data(), l.size());
    (void)w;
  }
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line not yet taken, or nothing when none comes within the bound.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound) { return WaitFor("", bound); }

  // The first line not yet taken that starts with prefix, reading more
  // lines as needed; nothing when none comes within the bound. Lines that
  // do not match stay for later calls, so events may arrive in any order.
  std::optional<std::string> WaitFor(const std::string& prefix,
                                     std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (size_t i = 0;; ++i) {
      while (i < lines_.size()) {
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return lines_[i];
        }
        ++i;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (!ReadMore(left)) return std::nullopt;
      --i;
    }
  }

  // The exit code, or nothing when the process has not ended within the bound.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      poll(nullptr, 0, 10);
    }
  }

  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Reads until one more whole line is kept.
  bool ReadMore(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        lines_.push_back(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        taken_.push_back(false);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        return false;
      }
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};
