// The launcher itself, started for real: every declared export resolves
// through ffi.C on one of its script workers. The root's start-up script
// (ui/lua/init.lua) does the lookups on worker 0 and writes what it found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "unit/common/launcher_process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The list ends in nullptr so the loops below stop at that sentinel instead of needing the list's
// length.
const char* const kExportNames[] = {
#include "scripthost/export_names.inc"
    nullptr};

TEST(LauncherFfi, EveryDeclaredExportResolvesOnAWorkerOfTheLauncher) {
  if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
  LauncherRoot root;
  ASSERT_TRUE(root.ok());
  const std::string result = root.root() + "/ffi-result.txt";

  size_t count = 0;
  std::string names;
  // Builds the names as a Lua list of quoted strings, 'a','b', ending in a trailing comma that Lua
  // table constructors accept, and counts them.
  for (const char* const* n = kExportNames; *n; ++n, ++count) names.append("'").append(*n).append("',");
  fs::create_directories(root.root() + "/ui/lua");
  // The start-up script is written before Start so the launcher loads it, and only worker 0 does
  // the lookups. ffi.C[name] raises an error for an unknown symbol, hence the pcall. Writing to
  // .tmp and then renaming means the result file only ever appears complete to the wait below.
  std::ofstream(root.root() + "/ui/lua/init.lua")
      << "if cef.CURRENT_THREAD == 0 then\n"
         "  local ffi = require('ffi')\n"
         "  require('qm_cdef')\n"
         "  local found, missing = 0, {}\n"
         "  for _, name in ipairs({"
      << names
      << "}) do\n"
         "    if pcall(function() return ffi.C[name] end) then found = found + 1\n"
         "    else missing[#missing + 1] = name end\n"
         "  end\n"
         "  local f = io.open('"
      << result
      << ".tmp', 'w')\n"
         "  f:write(found, '\\n', table.concat(missing, '\\n'))\n"
         "  f:close()\n"
         "  os.rename('"
      << result << ".tmp', '" << result
      << "')\n"
         "end\n";

  pid_t pid = root.Start({});
  ASSERT_GT(pid, 0);
  // On timeout the launcher's log and error output are printed, to show why the script never wrote
  // its result.
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return fs::exists(result); }, 90s)) << root.Log() << "\n" << root.Err();
  // Only the count line with nothing after it passes: with two names missing, the file would read
  // count - 2 followed by those two names.
  EXPECT_EQ(LauncherRoot::Read(result), std::to_string(count) + "\n") << "first line: exports found; then the missing";
  // Guards against an empty name list passing the check above trivially.
  EXPECT_GT(count, 100u);
}

// The switches "bq-home-dir" and "vj-patcher-parameter" given on the real
// command line reach the scripts through their exports.
TEST(LauncherFfi, SwitchTextsReachTheirExportsOnAWorker) {
  if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
  LauncherRoot root;
  ASSERT_TRUE(root.ok());
  const std::string result = root.root() + "/switch-texts.txt";
  fs::create_directories(root.root() + "/ui/lua");
  std::ofstream(root.root() + "/ui/lua/init.lua")
      << "if cef.CURRENT_THREAD == 1 then\n"
         "  local ffi = require('ffi')\n"
         "  require('qm_cdef')\n"
         "  local buf = ffi.new('char[512]')\n"
         "  local bq = ffi.C.qm_get_bq_home(buf, 512) and ffi.string(buf) or '<none>'\n"
         "  local vj = ffi.C.qm_get_vj_patcher_parameter(buf, 512) and ffi.string(buf) or '<none>'\n"
         "  local f = io.open('"
      << result
      << ".tmp', 'w')\n"
         "  f:write(bq, '\\n', vj)\n"
         "  f:close()\n"
         "  os.rename('"
      << result << ".tmp', '" << result
      << "')\n"
         "end\n";

  pid_t pid = root.Start({"--bq-home-dir=D:/games/bq", "--vj-patcher-parameter=-a b/c -d"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(LauncherRoot::WaitFor([&] { return fs::exists(result); }, 90s)) << root.Log() << "\n" << root.Err();
  // The forward-slash home dir comes back with backslashes and an added trailing backslash, while
  // the patcher parameter comes back unchanged, spaces and slash included.
  EXPECT_EQ(LauncherRoot::Read(result), "D:\\games\\bq\\\n-a b/c -d");
}

}  // namespace
