// A stand-in for the programs the scripts start. It records its argv, working
// folder and session as one JSON line in $QM_FAKE_LOG, then obeys the
// arguments that begin with "--fake-":
//   --fake-out=TEXT   write TEXT to stdout      --fake-err=TEXT  to stderr
//   --fake-write=PATH create PATH ("written")   --fake-sleep=MS  sleep
//   --fake-fds        print the open descriptors to stdout, one per line
//   --fake-flood      write to stdout until that fails
//   --fake-exit=N     exit with N (last, default 0)
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static std::string JsonString(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*p));
    } else if (*p < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", *p);
      out += buf;
    } else {
      out.push_back(static_cast<char>(*p));
    }
  }
  return out + "\"";
}

int main(int argc, char** argv) {
  if (const char* log = getenv("QM_FAKE_LOG")) {
    std::string line = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) {
      if (i) line += ",";
      line += JsonString(argv[i]);
    }
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    line += "],\"cwd\":" + JsonString(cwd) + ",\"pid\":" + std::to_string(getpid()) +
            ",\"sid\":" + std::to_string(getsid(0)) + "}\n";
    if (FILE* f = fopen(log, "a")) {
      fputs(line.c_str(), f);
      fclose(f);
    }
  }
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strncmp(a, "--fake-out=", 11) == 0) {
      fputs(a + 11, stdout);
      fflush(stdout);
    } else if (strncmp(a, "--fake-err=", 11) == 0) {
      fputs(a + 11, stderr);
      fflush(stderr);
    } else if (strncmp(a, "--fake-write=", 13) == 0) {
      if (FILE* f = fopen(a + 13, "w")) {
        fputs("written", f);
        fclose(f);
      }
    } else if (strncmp(a, "--fake-sleep=", 13) == 0) {
      usleep(static_cast<useconds_t>(atol(a + 13)) * 1000);
    } else if (strcmp(a, "--fake-fds") == 0) {
      if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
          printf("%s\n", e->d_name);
        }
        closedir(d);
      }
      fflush(stdout);
    } else if (strcmp(a, "--fake-flood") == 0) {
      static char block[4096];
      memset(block, 'x', sizeof block);
      while (write(1, block, sizeof block) > 0) {
      }
      return 3;  // reached only when SIGPIPE is ignored
    } else if (strncmp(a, "--fake-exit=", 12) == 0) {
      code = atoi(a + 12);
    }
  }
  return code;
}
