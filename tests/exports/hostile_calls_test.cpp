// Every export, called by a script of the real launcher through the FFI
// with hostile arguments (tests/exports/hostile_calls.lua): each call gives
// its failure answer, writes the log line its row names, and the launcher
// stays up. The table must hold a row for every export the headers declare,
// so a new export without one fails here. The services double stands behind
// the launcher, so a call that went ahead with a null argument (a fetch, a
// post, a connection) would succeed, and its answer shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "services/services_double.h"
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
// result file ("<name>\t<OK | SKIP why | GOT x WANT y | RAISED error>", then
// "\t<log line>" when the row names the line its call must write). The
// table finds the double's port in HOSTILE_PORT.
std::string RunnerScript(const std::string& table, const std::string& progress, const std::string& result,
                         const std::string& port) {
  return "if cef.CURRENT_THREAD == 0 then\n"
         "  HOSTILE_PORT = " +
         port +
         "\n"
         "  require('qm_cdef')\n"
         "  local rows = assert(loadfile('" +
         table +
         "'))()\n"
         "  local progress = io.open('" +
         progress +
         "', 'w')\n"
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
         "    if row.log and not row.skip then line = line .. '\\t' .. row.log end\n"
         "    out[#out + 1] = row[1] .. '\\t' .. line\n"
         "  end\n"
         "  progress:close()\n"
         "  local f = io.open('" +
         result +
         ".tmp', 'w')\n"
         "  f:write(table.concat(out, '\\n'), '\\n')\n"
         "  f:close()\n"
         "  os.rename('" +
         result + ".tmp', '" + result +
         "')\n"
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
  qm::test::ServicesDouble services(root.root() + "/services-state");
  ASSERT_TRUE(services.ok()) << "services double did not start";
  std::ofstream(root.root() + "/setting.ini")
      << "[Global]\r\nServiceHosts=" << services.address() << "\r\nServiceCAFile=" << services.ca_file() << "\r\n";
  fs::create_directories(root.root() + "/ui/lua");
  std::ofstream(root.root() + "/ui/lua/init.lua") << RunnerScript(table, progress, result, services.port());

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

  // The whole log, the oldest file first (a long run may have rotated it).
  std::string log;
  for (int i = 5; i >= 0; --i) log += LauncherRoot::Read(root.cache() + "qm_" + std::to_string(i) + ".log");
  std::map<std::string, int> rows;
  std::string wrong, unlogged;
  std::istringstream lines(LauncherRoot::Read(result));
  for (std::string l; std::getline(lines, l);) {
    const size_t tab = l.find('\t');
    ASSERT_NE(tab, std::string::npos) << l;
    const std::string name = l.substr(0, tab);
    std::string answer = l.substr(tab + 1);
    const size_t log_tab = answer.find('\t');
    const std::string wanted_line = log_tab == std::string::npos ? "" : answer.substr(log_tab + 1);
    if (log_tab != std::string::npos) answer.resize(log_tab);
    ++rows[name];
    if (answer != "OK" && answer.rfind("SKIP ", 0) != 0) wrong += l + "\n";
    // The line ends a log line of its own ("<stamp> [<worker>]:<line>").
    if (!wanted_line.empty() && log.find("]:" + wanted_line + "\n") == std::string::npos) {
      unlogged += name + ": " + wanted_line + "\n";
    }
  }
  EXPECT_EQ(wrong, "") << "rows whose call did not give the failure answer";
  EXPECT_EQ(unlogged, "") << "rows whose call did not write its log line\n" << log;
  // Nothing the table refused reached the double: no post, no fetch.
  for (const auto& r : services.Log()) {
    const std::string host = r.value("host", ""), path = r.value("path", "");
    EXPECT_FALSE(host.rfind("vexa.", 0) == 0 || path == "/demo/hello.txt") << host << path << " was requested";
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
