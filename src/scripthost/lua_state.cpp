#include "scripthost/lua_state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <lua.hpp>

#include "platform/child_signals.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/query_callback.h"
#include "scripthost/thread_set.h"

namespace qm::scripthost {

namespace {

constexpr char kCallbackGlobal[] = "_CefCallbackFunc";

// Generated from every QM_EXPORT line of src/*/exports*.h.
const char kExportCdefs[] =
#include "scripthost/export_cdefs.inc"
    ;

thread_local QueryCallback* const* t_callback_slot = nullptr;

// cef.Callback(text): one answer to the query of the running task.
int CefCallback(lua_State* L) {
  if (g_shutting_down.load(std::memory_order_acquire)) return 0;
  int nargs = lua_gettop(L);
  lua_getfield(L, LUA_GLOBALSINDEX, kCallbackGlobal);
  void* mirrored = lua_touserdata(L, -1);
  lua_pop(L, 1);
  // The global is only a mirror; answer only the worker's live callback.
  if (mirrored == nullptr || t_callback_slot == nullptr || *t_callback_slot == nullptr || *t_callback_slot != mirrored)
    return 0;
  if (nargs < 1 || !lua_isstring(L, 1)) return 0;
  size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  (*t_callback_slot)->SuccessGbk(std::string_view(text, len));
  return 0;
}

const luaL_Reg kCefFunctions[] = {
    {"Callback", CefCallback},
    {nullptr, nullptr},
};

// package.preload["qm_cdef"]: declares the exports once per state.
int LoadExportCdefs(lua_State* L) {
  static const char kLoader[] = "local text = ... require('ffi').cdef(text) return true";
  if (luaL_loadbuffer(L, kLoader, sizeof kLoader - 1, "=qm_cdef") != 0) return lua_error(L);
  lua_pushstring(L, kExportCdefs);
  lua_call(L, 1, 1);
  return 1;
}

// The packaged library has no link-time version symbol: compare the
// library's own version text with the headers we were built against.
static_assert(LUAJIT_VERSION_NUM >= 20100, "LuaJIT 2.1 is required");

void CheckLibraryVersion(lua_State* L) {
  static std::atomic<bool> warned{false};
  lua_getfield(L, LUA_GLOBALSINDEX, "jit");
  lua_getfield(L, -1, "version");
  const char* version = lua_tostring(L, -1);
  if ((version == nullptr || std::strcmp(version, LUAJIT_VERSION) != 0) && !warned.exchange(true))
    runtime::LogPrintf("LuaJIT library %s differs from the headers' %s", version ? version : "(none)", LUAJIT_VERSION);
  lua_pop(L, 2);
}

// io.popen and os.execute: the C library's would start the program with
// every descriptor of ours not marked close-on-exec (the browser engine's
// among them, its debugging port's listening socket too; other threads open
// more at any time). These start "/bin/sh -c <command>" with the standard
// descriptors only, signals at their defaults and none blocked.
pid_t StartShell(const char* command, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  platform::SetChildSignals(&attr);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// os.execute([command]): as the C library's system(), the wait status.
int OsExecute(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushinteger(L, 1);
    return 1;
  }
  pid_t pid = StartShell(command, -1, -1);
  int status = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  lua_pushinteger(L, status);
  return 1;
}

// io.popen(command [, mode]): the pipe's end opened as a Lua file (through
// io.open, upvalue 1, of the descriptor's name); the program is waited for
// by a thread of its own once it ends.
int IoPopen(lua_State* L) {
  const char* command = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  const bool reading = mode[0] != 'w';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(errno));
    return 2;
  }
  const int ours = reading ? fds[0] : fds[1], theirs = reading ? fds[1] : fds[0];
  pid_t pid = reading ? StartShell(command, -1, theirs) : StartShell(command, theirs, -1);
  close(theirs);
  if (pid <= 0) {
    close(ours);
    lua_pushnil(L);
    lua_pushstring(L, "cannot start the shell");
    return 2;
  }
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  const std::string name = "/proc/self/fd/" + std::to_string(ours);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushstring(L, name.c_str());
  lua_pushstring(L, reading ? "r" : "w");
  lua_call(L, 2, 2);
  close(ours);
  return 2;
}

void ReplaceStarters(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "os");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, OsExecute);
    lua_setfield(L, -2, "execute");
  }
  lua_pop(L, 1);
  lua_getfield(L, LUA_GLOBALSINDEX, "io");
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "open");
    lua_pushcclosure(L, IoPopen, 1);
    lua_setfield(L, -2, "popen");
  }
  lua_pop(L, 1);
}

// The states allocate through the C library. LuaJIT's own allocator maps
// every block of 128 KiB or more afresh and unmaps it when freed, so a large
// call (its source text in the lexer's buffer, the string it carries, the
// answer) touched megabytes of new pages on every call. From the C library
// such blocks come back from the worker's arena, which the launcher keeps
// for the next call (KeepLargeBlocks in app/main.cpp).
void* StateAlloc(void*, void* block, size_t, size_t size) {
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, size);
}

}  // namespace

lua_State* NewLuaState() {
  lua_State* L = lua_newstate(StateAlloc, nullptr);
  // A LuaJIT built with 32-bit references takes no allocator of ours.
  if (L == nullptr) L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "%s: ", "luajit");
    std::fprintf(stderr, "%s\n", "cannot create state: not enough memory");
    std::fflush(stderr);
    return nullptr;
  }
  lua_gc(L, LUA_GCSTOP, 0);
  luaL_openlibs(L);
  lua_gc(L, LUA_GCRESTART, -1);
  CheckLibraryVersion(L);
  ReplaceStarters(L);

  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, LoadExportCdefs);
  lua_setfield(L, -2, "qm_cdef");
  lua_pop(L, 2);
  return L;
}

void RegisterCefLibrary(lua_State* L) {
  luaL_register(L, "cef", kCefFunctions);
  lua_pop(L, 1);
}

void SetCurrentCallback(lua_State* L, QueryCallback* callback) {
  if (callback == nullptr)
    lua_pushnil(L);
  else
    lua_pushlightuserdata(L, callback);
  lua_setfield(L, LUA_GLOBALSINDEX, kCallbackGlobal);
}

void BindCefCallbackSlot(QueryCallback* const* slot) { t_callback_slot = slot; }

int TracebackHandler(lua_State* L) {
  if (!lua_isstring(L, 1)) {
    if (lua_isnoneornil(L, 1)) return 1;
    if (!luaL_callmeta(L, 1, "__tostring")) return 1;
    if (!lua_isstring(L, -1)) {
      lua_pop(L, 1);
      return 1;
    }
    lua_replace(L, 1);
  }
  luaL_traceback(L, L, lua_tostring(L, 1), 1);
  return 1;
}

int CallWithTraceback(lua_State* L, int nargs, bool discard_results) {
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, TracebackHandler);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, discard_results ? 0 : LUA_MULTRET, base);
  lua_remove(L, base);
  if (status != 0) lua_gc(L, LUA_GCCOLLECT, 0);
  return status;
}

void TakeErrorText(lua_State* L, int status, char* buffer, size_t size) {
  if (size == 0) return;
  if (status == 0) {
    buffer[0] = '\0';
    return;
  }
  if (lua_isnil(L, -1)) {
    buffer[0] = '\0';
    lua_pop(L, 1);  // keep the worker's stack balanced across errors
    return;
  }
  size_t len = 0;
  const char* text = lua_tolstring(L, -1, &len);
  if (text == nullptr) {
    text = "(error object is not a string)";
    len = std::strlen(text);
  }
  size_t n = len < size - 1 ? len : size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  lua_pop(L, 1);
}

int RunLuaChunk(lua_State* L, const char* text, size_t length, char* buffer, size_t size, const char* name) {
  int status = luaL_loadbuffer(L, text, length, name);
  if (status == 0) status = CallWithTraceback(L, 0, true);
  TakeErrorText(L, status, buffer, size);
  return status == 0 ? 0 : 1;
}

}  // namespace qm::scripthost
