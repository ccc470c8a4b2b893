#include <algorithm>
#include <cstring>
#include <string>

#include "natives/exports_registry.h"
#include "natives/registry_store.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"

namespace reg = qm::natives::registry;

namespace qm::natives {

namespace {

// Value names longer than this are not listed (the scripts' buffers expect short names).
constexpr size_t kListedNameLimit = 32;
// The enumeration's name buffer: a longer name is an error.
constexpr size_t kNameBuffer = 256;

bool IsText(uint32_t type) {
  return type == reg::kString || type == reg::kExpandString || type == reg::kMultiString;
}

}  // namespace

}  // namespace qm::natives

QM_EXPORT bool qm_reg_query_string(const char* subkey, const char* name, char* str, uint32_t* len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!subkey || !name) {
      qm::runtime::LogInvalidParameter("qm_reg_query_string");
      return false;
    }
    std::string key = qm::platform::cp::GbkToUtf8(subkey), value_name = qm::platform::cp::GbkToUtf8(name);
    auto value = reg::QueryValue(reg::Hive::LocalMachine, key, value_name);
    if (!value) value = reg::SystemValue(reg::Hive::LocalMachine, key, value_name);
    if (!value) return false;
    std::string bytes = qm::natives::IsText(value->type) ? qm::platform::cp::Utf8ToGbk(value->data) : value->data;
    if (!len) return false;
    uint32_t room = str ? *len : 0;
    if (bytes.size() > room) {
      *len = uint32_t(bytes.size());  // the size a caller would need
      return false;
    }
    if (!bytes.empty()) memcpy(str, bytes.data(), bytes.size());
    // Texts come back without a terminator counted, so callers that take
    // exactly *len bytes get the clean text; one is still added when it fits.
    if (qm::natives::IsText(value->type) && bytes.size() < room) str[bytes.size()] = '\0';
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
    reg::Value v;
    v.type = reg::kBinary;
    v.data.resize(4);
    for (int i = 0; i < 4; ++i) v.data[size_t(i)] = char(value >> (8 * i) & 0xff);
    return reg::SetValue(reg::Hive::CurrentUser, qm::platform::cp::GbkToUtf8(subkey), qm::platform::cp::GbkToUtf8(name),
                         v);
  });
}

QM_EXPORT bool qm_reg_list_key(const char* subkey, char* str, uint32_t* len) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!subkey) {
      qm::runtime::LogInvalidParameter("qm_reg_list_key");
      return false;
    }
    auto names = reg::ListSubkeys(reg::Hive::LocalMachine, qm::platform::cp::GbkToUtf8(subkey));
    if (!names) return false;
    uint32_t limit = len ? *len : 0;
    bool result = true;
    std::string collected;
    for (size_t i = 0; i < names->size() && collected.size() < limit; ++i) {
      std::string name = qm::platform::cp::Utf8ToGbk((*names)[i]);
      if (name.size() >= qm::natives::kNameBuffer) {
        result = false;
        break;
      }
      if (collected.size() + name.size() >= limit) break;
      if (!name.empty() && name.size() < qm::natives::kListedNameLimit) {
        collected += name;
        collected += '|';
      }
    }
    if (!collected.empty()) collected.pop_back();
    if (str && limit > 0) {
      size_t n = std::min<size_t>(collected.size(), limit - 1);
      memcpy(str, collected.data(), n);
      str[n] = '\0';
    }
    return result;
  });
}
