// The registry, disk, font and small-service exports as a script reaches
// them: through ffi.C on a worker, with the generated declarations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "natives/registry_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "scripthost/thread_set.h"
#include "unit/common/answer_lines.h"
#include "unit/scripthost/recording_callback.h"

namespace qm::scripthost {
namespace {

namespace fs = std::filesystem;

TEST(SystemNativesFromLua, ExportsAnswerThroughFfi) {
  // The folder name carries the process id so concurrent runs do not share registry files.
  fs::path dir = fs::temp_directory_path() / ("qm_sysffi_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Points the registry store at the temporary folder; machine.reg gives the Game key a Path
  // string and two subkeys, which the query and list calls read back as D:\Game and One|Two.
  qm::natives::registry::SetFolder(dir.string());
  std::ofstream(dir / "machine.reg") << "[SOFTWARE\\Maker\\Game]\n\"Path\"=sz:\"D:\\\\Game\"\n"
                                        "[SOFTWARE\\Maker\\Game\\One]\n[SOFTWARE\\Maker\\Game\\Two]\n";
  // Only Software\Maker exists under the current user, so the write to it succeeds and the write
  // under Software\Nope fails.
  ASSERT_TRUE(qm::natives::registry::CreateKey(qm::natives::registry::Hive::CurrentUser, "Software\\Maker"));
  // These launch-state values are what qm_get_bq_home and qm_get_gather_id hand back to the
  // script.
  runtime::GetLaunchState().bq_home_dir = "D:\\bq\\";
  runtime::SetClientKey("qm-00112233445566778899aabbccddeeff");

  // Whatever script is asked for, the loader supplies only the line that binds ffi, so each worker
  // has the module before the test code runs.
  SetScriptLoader([](const std::string&, std::string* bytes) {
    *bytes = "ffi = require('ffi')";
    return true;
  });
  ThreadSet set;
  set.Init(kWorkerCount);
  // Each put records a key and a printed value; calls whose answers vary by machine, such as
  // fonts, drives, speed and rand, are reduced to booleans so the expected map stays fixed. The
  // encrypt call gets 7 bytes of room for 3 input bytes and decrypt reads 6 characters back, so
  // the round trip must yield abc. The Rqo flag is set back to false so it does not outlive the
  // test.
  std::string code = R"LUA(
local buf = ffi.new('char[1024]')
local len = ffi.new('uint32_t[1]', 1024)
put('query', C.qm_reg_query_string([[SOFTWARE\Maker\Game]], 'Path', buf, len))
put('querytext', ffi.string(buf, len[0]))
len[0] = 4096
local list = ffi.new('char[4096]')
put('list', C.qm_reg_list_key([[SOFTWARE\Maker\Game]], list, len))
put('listtext', ffi.string(list))
put('write', C.qm_reg_write_curuser_value([[Software\Maker]], 'Flag', 7))
put('writemissing', C.qm_reg_write_curuser_value([[Software\Nope]], 'Flag', 7))
local kind = ffi.new('int32_t[1]', -1)
put('bintype', C.qm_get_binary_type('/proc/self/exe', kind))
put('kind', kind[0])
local f, t = ffi.new('double[1]'), ffi.new('double[1]')
put('space', C.qm_disk_freespace('/tmp', f, t))
put('slim', C.qm_suggest_slim('no drive'))
local need = ffi.new('int32_t[1]')
-- one byte of room: -2 (more needed) or 0 on a machine without fonts
put('fonts', C.qm_build_font_path(buf, 1, need) <= 0)
put('ssd', C.qm_is_driver_ssd('/') >= -1)
put('version', ffi.string(C.qm_get_app_version()))
put('bq', C.qm_get_bq_home(buf, 1024))
put('bqtext', ffi.string(buf))
C.qm_SetIsRqo(true)
put('rqo', C.qm_GetIsRqo())
C.qm_SetIsRqo(false)
C.qm_get_gather_id(buf, 1024)
put('gather', ffi.string(buf))
local hex = ffi.new('char[16]')
C.qm_encrypt_string('abc', 3, hex, 7)
local plain = ffi.new('char[8]')
put('decrypt', C.qm_decrypt_string(hex, 6, plain, 8))
put('plain', ffi.string(plain))
local r = C.qm_rand()
put('rand', r >= 0 and r <= 32767)
local a, b = ffi.new('uint32_t[1]'), ffi.new('uint32_t[1]')
put('speed', C.qm_get_speed(a, b))
put('cafe', C.qm_is_internet_cafe(nil))
)LUA";
  std::string raw;
  // RunFfiScript returns the recorded puts as a map and fills raw with the whole output, which a
  // failed comparison prints.
  auto got = qm::test::RunFfiScript(set, code, &raw);
  std::map<std::string, std::string> want = {{"query", "true"},
                                             {"querytext", "D:\\Game"},
                                             {"list", "true"},
                                             {"listtext", "One|Two"},
                                             {"write", "true"},
                                             {"writemissing", "false"},
                                             {"bintype", "true"},
                                             {"kind", "6"},
                                             {"space", "true"},
                                             {"slim", "0"},
                                             {"fonts", "true"},
                                             {"ssd", "true"},
                                             {"version", "2.0.81719"},
                                             {"bq", "true"},
                                             {"bqtext", "D:\\bq\\"},
                                             {"rqo", "true"},
                                             {"gather", "qm-00112233445566778899aabbccddeeff"},
                                             {"decrypt", "true"},
                                             {"plain", "abc"},
                                             {"rand", "true"},
                                             {"speed", "true"},
                                             {"cafe", "false"}};
  EXPECT_EQ(got, want) << raw;
  // Restores the global loader and registry folder before removing the folder, so later tests see
  // none of this test's state.
  SetScriptLoader(nullptr);
  qm::natives::registry::SetFolder("");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::scripthost
