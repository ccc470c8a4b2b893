// Lua states of the script workers and the native `cef` library.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;

namespace qm::scripthost {

class QueryCallback;

// Error texts of a worker fit this buffer (511 bytes and the terminator).
constexpr size_t kErrorTextSize = 512;

// Creates a state with the standard libraries and the FFI; none when the
// state cannot be made (a message goes to the standard error stream). The
// state also offers require("qm_cdef"), which declares every qm_ export of
// the executable to the FFI.
lua_State* NewLuaState();

// Registers the library `cef` (global table with `Callback`).
void RegisterCefLibrary(lua_State* L);

// Mirrors the worker's current query callback into the global
// `_CefCallbackFunc` (nil when none).
void SetCurrentCallback(lua_State* L, QueryCallback* callback);

// Tells `cef.Callback` on this thread where the live current callback is and
// which stop flag to honour. `slot` points at the worker's current-callback
// field, read only on this thread.
void BindCefCallbackSlot(QueryCallback* const* slot);

// Loads text as chunk `name` and runs it with a traceback handler. Returns 0
// on success, 1 on a load or run error; buffer receives the error text
// (empty on success), cut to size - 1 bytes.
int RunLuaChunk(lua_State* L, const char* text, size_t length, char* buffer, size_t size, const char* name);

// Calls the function below the nargs arguments with the traceback handler.
int CallWithTraceback(lua_State* L, int nargs, bool discard_results);

int TracebackHandler(lua_State* L);
void TakeErrorText(lua_State* L, int status, char* buffer, size_t size);

}  // namespace qm::scripthost
