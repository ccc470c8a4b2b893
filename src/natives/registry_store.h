// A small file-backed registry: one text file per hive ("machine.reg" for the
// local-machine key, "user.reg" for the current user's key) in one folder.
// The folder is QM_REGISTRY_DIR when set, else
// $XDG_DATA_HOME/quillmarsh/registry (~/.local/share/quillmarsh/registry).
//
// Key paths use '\' between components; key and value names compare without
// regard to ASCII case, as the system registry does. Names and string data
// are kept as UTF-8 here; the exports convert from and to GBK.
//
// File format (UTF-8 text), one key per section:
//   [SOFTWARE\Maker\Game]
//   "InstallPath"=sz:"D:\\Games\\Game"
//   "Flags"=dword:00000001
//   "Blob"=hex(3):01,02,0a
// Value types are the system's numbers (1 string, 2 expandable string,
// 3 binary, 4 32-bit number, 7 multi-string, ...). Strings are quoted with
// '\\' and '\"' escapes; other types are written as hex(type) bytes, except
// 4-byte numbers which are also accepted as dword:XXXXXXXX.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::natives::registry {

enum class Hive { LocalMachine, CurrentUser };

enum ValueType : uint32_t {
  kNone = 0,
  kString = 1,
  kExpandString = 2,
  kBinary = 3,
  kDword = 4,
  kMultiString = 7,
  kQword = 11,
};

struct Value {
  uint32_t type = kNone;
  std::string data;  // raw bytes; for strings the text without terminator
};

// Case-insensitive (ASCII) ordering for key and value names.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Key {
  std::string name;  // as first written
  std::map<std::string, Value, NameLess> values;
  std::map<std::string, Key, NameLess> subkeys;
};

// Parsing and writing of one hive file; exposed for tests and the fuzzer.
// Parse never throws: unreadable lines are skipped.
Key ParseHive(std::string_view text);
std::string WriteHive(const Key& root);

// Folder holding the hive files. An empty text restores the default.
void SetFolder(const std::string& folder);

// Reads a value; nullopt when the key or value is missing.
std::optional<Value> QueryValue(Hive hive, std::string_view key_path, std::string_view name);

// Subkey names of a key in sorted order; nullopt when the key is missing.
std::optional<std::vector<std::string>> ListSubkeys(Hive hive, std::string_view key_path);

// Sets a value of an existing key; false when the key is missing or the hive
// cannot be written. The update is atomic and serialised across threads and
// processes (a lock file beside the hive, the new file renamed into place).
bool SetValue(Hive hive, std::string_view key_path, std::string_view name, const Value& value);

// Creates a key and its parents (for installers' test doubles and tests).
bool CreateKey(Hive hive, std::string_view key_path);

// Values the system itself answers when the store holds none.
//
// The paging files ("PagingFiles" of the local machine's
// SYSTEM\CurrentControlSet\Control\Session Manager\Memory Management) are
// this system's swap areas: one "X:\path <min MB> <max MB>" entry per area
// of `swaps_text` (the text of /proc/swaps: a heading line, then
// "<file> <type> <size KiB> <used KiB> <priority>"), min = max = its size, in
// the order listed. An area inside a drive's folder is on that drive; a swap
// file elsewhere is on the first drive whose folder is on its file system;
// any other area on the first drive whose folder exists (none: left out). Entries are separated by NUL bytes, as a
// multi-string is. No areas (or no readable line) gives nullopt: the value does not exist.
std::optional<std::string> PagingFilesFromSwaps(std::string_view swaps_text);
// The stand-in value of `name` under `key_path`, or nullopt (only the
// paging files above, read from /proc/swaps).
std::optional<Value> SystemValue(Hive hive, std::string_view key_path, std::string_view name);

}  // namespace qm::natives::registry
