// Every export, called by a script of the real launcher through the FFI
// with hostile arguments (tests/exports/hostile_calls.lua): each call gives
// its failure answer and the launcher stays up. The table must hold a row
// for every export the headers declare, so a new export without one fails
// here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "unit/common/launcher_process.h"
#include "unit/common/launcher_suites.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kExportNames[] = {
#include "scripthost/export_names.inc"
    nullptr};

// The start-up script: worker 0 runs the table, naming each export in the
// progress file before it calls it, and writes one line per row to the
// result file ("<name>\t<OK | SKIP why | GOT x WANT y | RAISED error>").
std::string RunnerScript(const std::string& table, const std::string& progress, const std::string& result) {
  return "if cef.CURRENT_THREAD == 0 then\n"
         "  require('qm_cdef')\n"
         "  local rows = assert(loadfile('" + table + "'))()\n"
         "  local progress = io.open('" + progress + "', 'w')\n"
         "  local out = {}\n"
         "  for _, row in ipairs(rows) do\n"
         "    progress:write(row[1], '\\n')\n"
         "    progress:flush()\n"
         "    local line\n"
         "    if row.skip then\n"
         "      line = 'SKIP ' .. row.skip\n"
         "    else\n"
         "      local ok, got = pcall(row[2])\n"
         "      if not ok then line = 'RAISED ' .. tostring(got)\n"
         "      elseif row.any or got == row[3] or (type(row[3]) == 'function' and row[3](got)) then\n"
         "        line = 'OK'\n"
         "      else line = 'GOT ' .. tostring(got) .. ' WANT ' .. tostring(row[3]) end\n"
         "    end\n"
         "    out[#out + 1] = row[1] .. '\\t' .. line\n"
         "  end\n"
         "  progress:close()\n"
         "  local f = io.open('" + result + ".tmp', 'w')\n"
         "  f:write(table.concat(out, '\\n'), '\\n')\n"
         "  f:close()\n"
         "  os.rename('" + result + ".tmp', '" + result + "')\n"
         "end\n";
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

TEST(HostileCalls, EveryExportRefusesHostileArgumentsAndTheLauncherStaysUp) {
  if (!fs::exists(LauncherRoot::LauncherPath())) GTEST_SKIP() << "no launcher built";
  LauncherRoot root;
  ASSERT_TRUE(root.ok());
  const std::string table = (fs::absolute(qm::test::SourceDir()) / "tests/exports/hostile_calls.lua").string();
  const std::string progress = root.root() + "/hostile-progress.txt";
  const std::string result = root.root() + "/hostile-result.txt";
  fs::create_directories(root.root() + "/ui/lua");
  std::ofstream(root.root() + "/ui/lua/init.lua") << RunnerScript(table, progress, result);

  pid_t pid = root.Start({});
  ASSERT_GT(pid, 0);
  const bool done = LauncherRoot::WaitFor([&] { return fs::exists(result) || !Alive(pid); }, 150s);
  std::string last;
  {
    std::istringstream lines(LauncherRoot::Read(progress));
    for (std::string l; std::getline(lines, l);) last = l;
  }
  ASSERT_TRUE(done) << "the table did not finish; last call: " << last << "\n" << root.Err();
  ASSERT_TRUE(fs::exists(result)) << "the launcher ended while calling " << last << "\n" << root.Err();
  // Still up a moment later: nothing left behind by a call brings it down.
  EXPECT_FALSE(LauncherRoot::WaitFor([&] { return !Alive(pid); }, 2s)) << "the launcher ended after the table";

  std::map<std::string, int> rows;
  std::string wrong;
  std::istringstream lines(LauncherRoot::Read(result));
  for (std::string l; std::getline(lines, l);) {
    const size_t tab = l.find('\t');
    ASSERT_NE(tab, std::string::npos) << l;
    const std::string name = l.substr(0, tab), answer = l.substr(tab + 1);
    ++rows[name];
    if (answer != "OK" && answer.rfind("SKIP ", 0) != 0) wrong += l + "\n";
  }
  EXPECT_EQ(wrong, "") << "rows whose call did not give the failure answer";
  // The refusals the scripts' log shows.
  const std::string log = root.Log();
  for (const char* name : {"qm_compress", "qm_compress2", "qm_uncompress", "qm_r2uvadirod_start",
                           "qm_browse_for_folder", "qm_build_font_path"}) {
    EXPECT_NE(log.find(std::string(name) + " parameter is invalid"), std::string::npos) << name << "\n" << log;
  }
  std::set<std::string> exports;
  for (const char* const* n = kExportNames; *n; ++n) {
    exports.insert(*n);
    EXPECT_TRUE(rows.count(*n)) << *n << " has no row in tests/exports/hostile_calls.lua";
  }
  for (const auto& [name, count] : rows) EXPECT_TRUE(exports.count(name)) << name << " is no export";
  qm::test::StopLauncher(root, pid);
}

}  // namespace
