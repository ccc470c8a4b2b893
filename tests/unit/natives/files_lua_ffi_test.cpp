// The exports as a script reaches them: through ffi.C on a worker, with the
// declarations generated from the export headers. A missing export or a
// declaration of the wrong type fails here.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "natives/channel_file.h"
#include "platform/path.h"
#include "scripthost/thread_set.h"
#include "unit/common/answer_lines.h"
#include "unit/natives/test_util.h"
#include "unit/scripthost/recording_callback.h"

namespace qm::scripthost {
namespace {

using qm::test::TempDir;

TEST(NativesFromLua, EveryFamilyAnswersThroughFfi) {
  // QM_DRIVE_ROOT and XDG_DATA_HOME point into the temporary folder while the script runs; both
  // are unset at the end rather than restored.
  TempDir d;
  setenv("QM_DRIVE_ROOT", (d / "drives").c_str(), 1);
  setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
  // tool.exe is a copy of the fake tool, made executable so qm_create_process, qm_shell_execute
  // and qm_popen can start it; its --fake- arguments decide the exit codes and the piped text
  // expected below.
  std::string tool = platform::ToSystemPath("C:\\lua\\tool.exe");
  std::filesystem::create_directories(platform::ToSystemPath("C:\\lua\\src"));
  std::filesystem::copy_file(QM_FAKE_TOOL, tool);
  chmod(tool.c_str(), 0755);
  qm::test::WriteFile(platform::ToSystemPath("C:\\lua\\src\\a.txt"), "abc");
  qm::test::WriteFile(platform::ToSystemPath("C:\\lua\\trash.txt"), "t");
  // The channel file carries 42, which qm_check_bq_vjb_file must give back as "vjb".
  ASSERT_TRUE(qm::natives::WriteChannelFile(platform::ToSystemPath("C:\\lua\\ch.vjb"), 42));

  // Every script load yields only the line that binds ffi, whatever name is asked for.
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes = "ffi = require('ffi')";
    return true;
  });
  ThreadSet set;
  set.Init(kWorkerCount);
  // "create" and "shell" start the same tool exiting with 4, yet only "shell" is expected to hand
  // that code back; qm_pread is read in 3-byte pieces until it returns 0, so short reads get
  // joined.
  std::string code = R"LUA(
local function hex(p) local s = '' for i = 0, 15 do s = s .. string.format('%02x', p[i]) end return s end
local buf = ffi.new('char[1024]')
local len = ffi.new('int32_t[1]', 1024)
put('cache', C.qm_cache_folder('x', buf, len))
put('cachelen', len[0] == #ffi.string(buf))
put('cpdir', C.qm_cpdir([[C:\lua\src]], [[C:\lua\dst]]))
put('mvdir', C.qm_mvdir([[C:\lua\dst]], [[C:\lua\moved]]))
put('rmdir', C.qm_rmdir('C:/lua/moved/'))
put('recycle', C.qm_move_to_recycle_bin([[C:\lua\trash.txt]]))
C.qm_remove_readonly([[C:\lua\src\a.txt]])
local md = ffi.new('uint8_t[16]')
put('md5file', C.qm_md5sum([[C:\lua\src\a.txt]], md))
put('md5', hex(md))
put('md5str', C.qm_str_md5sum('abc', md))
put('md5str2', C.qm_str_md5sum2('abc', 3, md))
put('unzip', C.qm_unzip([[C:\lua\missing.zip]], [[C:\lua\out\]]))
put('link', C.qm_make_link([[C:\lua\tool.exe]], [[C:\lua\g.lnk]], '-a "b c"', nil, nil, nil))
put('final', C.qm_get_final_path([[C:\lua\g.lnk]], buf, 1024))
put('finaltext', ffi.string(buf))
put('vjb', C.qm_check_bq_vjb_file([[C:\lua\ch.vjb]]))
put('create', C.qm_create_process([[C:\lua\tool.exe]], '"x" --fake-exit=4', nil, 1, 1))
put('shell', C.qm_shell_execute('open', [[C:\lua\tool.exe]], '--fake-exit=4', nil, 1, 1, 1))
local pid = ffi.new('uint32_t[1]')
put('running', C.qm_is_process_running([[C:\lua\tool.exe]], pid, 1))
put('kill', C.qm_kill_process([[C:\lua\tool.exe]]))
local mem = ffi.new('uint32_t[2]')
local cg = ffi.new('int32_t[2]', 5, 6)
put('info', C.qm_get_process_info(mem, mem + 1, cg, cg + 1))
put('infocg', cg[0] .. ',' .. cg[1])
local h = C.qm_popen([["C:\lua\tool.exe" --fake-out=piped --fake-err=+err]])
local piece = ffi.new('char[3]')
local text = ''
while true do
  local n = C.qm_pread(h, piece, 3)
  if n == 0 then break end
  text = text .. ffi.string(piece, n)
end
put('pipe', text)
put('pclose', C.qm_pclose(h))
C.qm_ExecCmdSilent('nothing-to-run-here')
put('shelf', type(C.qm_CheckIsGameShelfHostExist()))
)LUA";
  std::string raw;
  auto got = qm::test::RunFfiScript(set, code, &raw);
  // "infocg" expects the two cgroup slots left at the 5 and 6 they were filled with, and "pipe"
  // expects the tool's stderr text after its stdout text in the one stream.
  std::map<std::string, std::string> want = {
      {"cache", "0"},      {"cachelen", "true"},
      {"cpdir", "0"},      {"mvdir", "0"},
      {"rmdir", "0"},      {"recycle", "0"},
      {"md5file", "true"}, {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5str", "true"},  {"md5str2", "true"},
      {"unzip", "-1"},     {"link", "0"},
      {"final", "true"},   {"finaltext", platform::FromSystemPath(tool)},
      {"vjb", "42"},       {"create", "0"},
      {"shell", "4"},      {"running", "0"},
      {"kill", "0"},       {"info", "0"},
      {"infocg", "5,6"},   {"pipe", "piped+err"},
      {"pclose", "0"},     {"shelf", "boolean"}};  // another test may run a sibling launcher meanwhile
  // raw is printed only on a mismatch, to show everything the script put.
  EXPECT_EQ(got, want) << raw;
  // The loader is cleared so later tests in this process don't receive the ffi prelude.
  SetScriptLoader(nullptr);
  unsetenv("QM_DRIVE_ROOT");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qm::scripthost
