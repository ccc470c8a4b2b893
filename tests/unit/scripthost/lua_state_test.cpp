// Lua states, the traceback handler, error texts and cef.Callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <lua.hpp>

#include "recording_callback.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/lua_state.h"
#include "scripthost/thread_set.h"

namespace qm::scripthost {
namespace {

using testing::Fail;
using testing::Ok;
using testing::Recording;

class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = NewLuaState();
    ASSERT_NE(L, nullptr);
    RegisterCefLibrary(L);
  }
  void TearDown() override {
    BindCefCallbackSlot(nullptr);
    if (L) lua_close(L);
  }
  int Run(const std::string& code, const char* name = "call snippets") {
    return RunLuaChunk(L, code.data(), code.size(), err, sizeof err, name);
  }
  lua_State* L = nullptr;
  char err[kErrorTextSize];
};

TEST_F(LuaStateTest, ErrorTextsOfEveryKind) {
  struct Case {
    const char* code;
    const char* starts_with;  // expected beginning of the error text
    bool traceback;
  };
  const Case cases[] = {
      {"error('boom')", "[string \"call snippets\"]:1: boom", true},
      {"error({})", "(error object is not a string)", false},
      {"error(setmetatable({}, {__tostring = function() return 'custom' end}))", "custom", true},
      {"error(setmetatable({}, {__tostring = function() return {} end}))", "(error object is not a string)", false},
      {"error(42)", "[string \"call snippets\"]:1: 42", true},
      {"local x = = 1", "[string \"call snippets\"]:1:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Run(c.code), 1);
    EXPECT_EQ(std::string(err).rfind(c.starts_with, 0), 0u) << err;
    EXPECT_EQ(std::strstr(err, "stack traceback:") != nullptr, c.traceback) << err;
  }
  EXPECT_EQ(Run("local a = 1"), 0);
  EXPECT_STREQ(err, "");
  // The worker's stack stays balanced across all those runs.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaStateTest, ChunkNamesAsTheEngineShowsThem) {
  EXPECT_EQ(Run("error('x')", "@ui/lua/init.lua"), 1);
  EXPECT_EQ(std::string(err).rfind("ui/lua/init.lua:1: x", 0), 0u) << err;
  EXPECT_EQ(Run("error('x')", "code snippet"), 1);
  EXPECT_EQ(std::string(err).rfind("[string \"code snippet\"]:1: x", 0), 0u) << err;
}

TEST_F(LuaStateTest, LongErrorTextIsCutTo511Bytes) {
  EXPECT_EQ(Run("error(string.rep('e', 2000), 0)"), 1);
  EXPECT_EQ(std::strlen(err), kErrorTextSize - 1);
}

TEST_F(LuaStateTest, StateHasStandardLibrariesFfiAndExports) {
  EXPECT_EQ(Run("assert(string and table and math and io and os and jit and bit)"), 0) << err;
  EXPECT_EQ(Run("local ffi = require('ffi') require('qm_cdef') require('qm_cdef')\n"
                "assert(ffi.string(ffi.C.qm_lua_version()) == 'LuaJIT 2.1.0-beta3')"),
            0)
      << err;
  EXPECT_STREQ(qm_lua_version(), "LuaJIT 2.1.0-beta3");
}

TEST_F(LuaStateTest, CefCallbackAnswersOnlyTheLiveCallback) {
  Recording cb;
  QueryCallback* slot = nullptr;
  BindCefCallbackSlot(&slot);

  // No current callback yet: nothing happens, no error.
  EXPECT_EQ(Run("cef.Callback('early')"), 0) << err;

  slot = cb.get();
  SetCurrentCallback(L, cb.get());
  // GBK "中文" (d6d0 cec4) arrives as UTF-16; two calls, two answers in order;
  // no argument and non-text arguments answer nothing.
  EXPECT_EQ(Run("cef.Callback('\\214\\208\\206\\196') cef.Callback() cef.Callback({}) "
                "cef.Callback(7)"),
            0)
      << err;
  EXPECT_EQ(cb->answers(), (std::vector<testing::Answer>{Ok(u"中文"), Ok(u"7")}));

  // Once the worker has ended its callback, the mirror no longer reaches it,
  // even if a script restores the global.
  slot = nullptr;
  EXPECT_EQ(Run("local saved = _CefCallbackFunc cef.Callback('late') "
                "_CefCallbackFunc = saved cef.Callback('late')"),
            0)
      << err;
  EXPECT_EQ(cb->count(), 2u);
}

TEST_F(LuaStateTest, CefCallbackIsSilentAfterShutdown) {
  Recording cb;
  QueryCallback* slot = cb.get();
  BindCefCallbackSlot(&slot);
  SetCurrentCallback(L, cb.get());
  g_shutting_down = true;
  EXPECT_EQ(Run("cef.Callback('x')"), 0);
  ResetShutdownForTesting();
  EXPECT_EQ(cb->count(), 0u);
}

}  // namespace
}  // namespace qm::scripthost
