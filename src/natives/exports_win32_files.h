// The system-named functions the script modules declare through the FFI:
// find-file, file attributes and moves, full and canonical paths, shell folders and the module's file name. Narrow
// texts are GBK in the launcher's shape; records keep the system's layout. One declaration per line (the scripts' cdefs
// are generated from them).
#pragma once

#include <cstdint>

#include "platform/export.h"

struct WIN32_FIND_DATAA;

// Lists the files matching name, data the first; the find handle, or -1 (error set) when none or null.
QM_EXPORT void* FindFirstFileA(const char* name, struct WIN32_FIND_DATAA* data);
// Fills data with the next file of find; 1 when filled, 0 (error set) at the end or for an unknown handle.
QM_EXPORT int32_t FindNextFileA(void* find, struct WIN32_FIND_DATAA* data);
// Ends the find handle find; 1 when ended, 0 (error set) for an unknown handle.
QM_EXPORT int32_t FindClose(void* find);
// The attribute bits of the file or folder name; 0xFFFFFFFF (error set) when missing or name is null or empty.
QM_EXPORT uint32_t GetFileAttributesA(const char* name);
// Moves existing to target under the move flags; 1 when moved, 0 (error set) when not, null or empty.
QM_EXPORT int32_t MoveFileExA(const char* existing, const char* target, uint32_t flags);
// Writes name's full path into buffer, *file_part its last part; its length, the size needed, or 0 (error set).
QM_EXPORT uint32_t GetFullPathNameA(const char* name, uint32_t size, char* buffer, char** file_part);
// Writes the shell folder numbered folder into path (260 bytes); 0 when written, else an error code.
QM_EXPORT int32_t SHGetFolderPathA(void* owner, int32_t folder, void* token, uint32_t flags, char* path);
// Writes the launcher's path (cut to size) into name; its length, or 0 (error set) for another module.
QM_EXPORT uint32_t GetModuleFileNameA(void* module, char* name, uint32_t size);
// Writes path with "." and ".." resolved into out (260 bytes); 1 when written, 0 (error set) when not.
QM_EXPORT int32_t PathCanonicalizeA(char* out, const char* path);
