// The scripts' switch exports over the engine's command line. The command
// line is the process's own until the engine starts, so the test runs itself
// once more with the switches to read.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/exports_switches.h"

extern char** environ;

namespace {

TEST(SwitchExports, ReadTheEngineCommandLine) {
  if (std::getenv("QM_SWITCH_CHILD") == nullptr) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::vector<std::string> args = {self,          "--gtest_filter=SwitchExports.ReadTheEngineCommandLine",
                                     "--Test-Mode", "--qm-probe=\xe5\x80\xbc-x",
                                     "--qm-empty=", "--",
                                     "--after-end"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"QM_SWITCH_CHILD=1"};
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
    return;
  }
  EXPECT_TRUE(qm_cef_has_switch("test-mode"));
  EXPECT_TRUE(qm_cef_has_switch("qm-empty"));
  EXPECT_FALSE(qm_cef_has_switch("after-end"));
  EXPECT_FALSE(qm_cef_has_switch("absent"));
  EXPECT_FALSE(qm_cef_has_switch(nullptr));

  char value[64];
  qm_cef_get_switch_value("qm-probe", value, sizeof value);
  EXPECT_STREQ(value, "\xd6\xb5-x");  // GBK
  std::memset(value, 'z', sizeof value);
  qm_cef_get_switch_value("absent", value, sizeof value);
  EXPECT_STREQ(value, "");
  std::memset(value, 'z', sizeof value);
  qm_cef_get_switch_value("qm-empty", value, sizeof value);
  EXPECT_STREQ(value, "");
  // Value and NUL need 5 bytes: 5 fits, 4 hands out nothing and writes
  // nothing past the buffer.
  char small[6] = "zzzzz";
  qm_cef_get_switch_value("qm-probe", small, 5);
  EXPECT_STREQ(small, "\xd6\xb5-x");
  std::memcpy(small, "zzzzz", 6);
  qm_cef_get_switch_value("qm-probe", small, 4);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(std::string(small + 1, 4), "zzzz");
  qm_cef_get_switch_value("qm-probe", small, 0);
  qm_cef_get_switch_value(nullptr, small, 5);
  qm_cef_get_switch_value("qm-probe", nullptr, 5);
}

}  // namespace
