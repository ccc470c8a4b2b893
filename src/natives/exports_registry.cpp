/*
 * Registry natives for the scripts. GBK names are converted to UTF-8 for the registry store, and
 * text values are converted back to GBK. Reads come from the local-machine hive, falling back to a
 * system value when the stored value is missing. A number is written under the current user as 4
 * little-endian binary bytes. Subkey names are joined with '|' into a text limited by the caller's
 * *len.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "natives/exports_registry.h"
#include "natives/registry_store.h"
#include "natives/script_registry.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace reg = qm::natives::registry;

namespace qm::natives {

namespace {

// Value names longer than this are not listed (the scripts' buffers expect short names).
constexpr size_t kListedNameLimit = 32;
// The enumeration's name buffer: a longer name is an error.
constexpr size_t kNameBuffer = 256;

// Only these three value types are converted between code pages; every other type is handed back
// byte for byte.
bool IsText(uint32_t type) { return type == reg::kString || type == reg::kExpandString || type == reg::kMultiString; }

}  // namespace

// The stored value is tried first, and SystemValue only when it is missing. The text flag tells
// qm_reg_query_string whether to add a terminator.
std::optional<RegistryBytes> QueryMachineValue(const std::string& subkey, const std::string& name) {
  std::string key = platform::cp::GbkToUtf8(subkey), value_name = platform::cp::GbkToUtf8(name);
  auto value = reg::QueryValue(reg::Hive::LocalMachine, key, value_name);
  if (!value) value = reg::SystemValue(reg::Hive::LocalMachine, key, value_name);
  if (!value) return std::nullopt;
  const bool text = IsText(value->type);
  return RegistryBytes{text ? platform::cp::Utf8ToGbk(value->data) : value->data, text};
}

bool WriteUserNumber(const std::string& subkey, const std::string& name, uint32_t value) {
  reg::Value v;
  v.type = reg::kBinary;
  v.data.resize(4);
  // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) v.data[size_t(i)] = char(value >> (8 * i) & 0xff);
  return reg::SetValue(reg::Hive::CurrentUser, platform::cp::GbkToUtf8(subkey), platform::cp::GbkToUtf8(name), v);
}

std::optional<SubkeyList> ListMachineSubkeys(const std::string& subkey, size_t limit) {
  auto names = reg::ListSubkeys(reg::Hive::LocalMachine, platform::cp::GbkToUtf8(subkey));
  if (!names) return std::nullopt;
  SubkeyList list;
  // The walk stops once the text has reached limit, and also before a name that would make it
  // reach limit. A name of 256 bytes or more ends the walk and clears complete. Empty names and
  // names of 32 bytes or more are skipped without that mark. Example: limit 10 with names "ab",
  // "cde", "fghij" builds "ab|cde|" (7 bytes), then 7 + 5 >= 10 stops it.
  for (size_t i = 0; i < names->size() && list.text.size() < limit; ++i) {
    std::string name = platform::cp::Utf8ToGbk((*names)[i]);
    if (name.size() >= kNameBuffer) {
      list.complete = false;
      break;
    }
    if (list.text.size() + name.size() >= limit) break;
    if (!name.empty() && name.size() < kListedNameLimit) {
      list.text += name;
      list.text += '|';
    }
  }
  // Drops the separator that follows the last name.
  if (!list.text.empty()) list.text.pop_back();
  return list;
}

}  // namespace qm::natives

QM_EXPORT bool qm_reg_query_string(const char* subkey, const char* name, char* str, uint32_t* len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!subkey || !name) {
      qm::runtime::LogInvalidParameter("qm_reg_query_string");
      return false;
    }
    const std::optional<qm::natives::RegistryBytes> value = qm::natives::QueryMachineValue(subkey, name);
    if (!value || !len) return false;
    const std::string& bytes = value->bytes;
    // A null str counts as no room, which turns the call into a size query: *len receives the
    // bytes needed and false comes back.
    uint32_t room = str ? *len : 0;
    if (bytes.size() > room) {
      *len = uint32_t(bytes.size());  // the size a caller would need
      return false;
    }
    if (!bytes.empty()) memcpy(str, bytes.data(), bytes.size());
    // Texts come back without a terminator counted, so callers that take
    // exactly *len bytes get the clean text; one is still added when it fits.
    if (value->text && bytes.size() < room) str[bytes.size()] = '\0';
    *len = uint32_t(bytes.size());
    return true;
  });
}

QM_EXPORT bool qm_reg_write_curuser_value(const char* subkey, const char* name, uint32_t value) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!subkey || !name) {
      qm::runtime::LogInvalidParameter("qm_reg_write_curuser_value");
      return false;
    }
    return qm::natives::WriteUserNumber(subkey, name, value);
  });
}

QM_EXPORT bool qm_reg_list_key(const char* subkey, char* str, uint32_t* len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!subkey) {
      qm::runtime::LogInvalidParameter("qm_reg_list_key");
      return false;
    }
    // *len is only read as the limit and is never updated with the length copied.
    const uint32_t limit = len ? *len : 0;
    const std::optional<qm::natives::SubkeyList> names = qm::natives::ListMachineSubkeys(subkey, limit);
    if (!names) return false;
    if (str && limit > 0) qm::runtime::CopyBounded(str, limit, names->text);
    // A cut list is still copied; only the false answer tells the caller that names are missing.
    return names->complete;
  });
}
