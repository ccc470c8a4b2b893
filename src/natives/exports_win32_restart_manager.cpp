// The system-named restart manager: sessions of files, and the processes
// that run or have mapped one of them.
#include <limits.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "natives/exports_win32_restart_manager.h"
#include "natives/win32_system.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/process_table.h"
#include "runtime/export_guard.h"

namespace qm::natives {

// The restart manager's records, in the system's layout.
struct RM_UNIQUE_PROCESS {
  // RmGetList fills pid with the process number and start with the process's start time from its
  // stat record.
  uint32_t pid;
  FILETIME start;
};

}  // namespace qm::natives

// Declared outside the namespace to match the global forward declaration in the header. app_name
// holds at most 255 units plus a terminator. RmGetList leaves service_name, session_id and
// restartable at zero.
struct RM_PROCESS_INFO {
  qm::natives::RM_UNIQUE_PROCESS process;
  char16_t app_name[256];
  char16_t service_name[64];
  int32_t app_type;
  uint32_t app_status;
  uint32_t session_id;
  int32_t restartable;
};
namespace qm::natives {

// RmGetList copies these records into the caller's array with memcpy, so the struct's size must
// match the layout callers index by; a changed field fails the build here.
static_assert(sizeof(RM_PROCESS_INFO) == 668, "restart manager record layout");

}  // namespace qm::natives

using namespace qm::natives;
using namespace qm::natives::win32;

namespace qm::natives {

namespace {

struct RmSession {
  // A set, so a file registered twice is kept once.
  std::set<std::string> files;  // resolved system paths
};

// Guards g_rm_sessions and g_rm_next. RmGetList holds it only while copying a session's file set,
// not during the process scan.
std::mutex g_rm_mutex;

std::map<uint32_t, RmSession> g_rm_sessions;

// Numbers are handed out in increasing order and RmEndSession does not give them back, so ending a
// session frees a slot but not its number.
uint32_t g_rm_next = 0;

// Sessions alive at once; RmStartSession answers kErrorMaxSessions to the 65th until one ends.
constexpr size_t kMaxRmSessions = 64;

std::string Resolved(const std::string& sys) {
  char buf[PATH_MAX];
  // realpath fails for a missing file; the text is then kept as given, so such a file matches only
  // a process listed under exactly that text.
  if (realpath(sys.c_str(), buf)) return buf;
  return sys;
}

// Files a process runs or has mapped (its program and its loaded modules).
std::set<std::string> FilesOf(pid_t pid) {
  // A set, so a module mapped in several regions is compared only once.
  std::set<std::string> out;
  std::string exe = platform::ProcessExecutable(pid);
  if (!exe.empty()) out.insert(exe);
  for (std::string& path : platform::ProcessMappedFiles(pid)) out.insert(std::move(path));
  return out;
}

std::string Utf16ToSystemPath(const char16_t* text) {
  std::u16string_view w(text);
  // The UTF-16 text must be zero-terminated; it goes through GBK because ToSystemPath takes the
  // launcher's narrow texts.
  return platform::ToSystemPath(platform::cp::Utf16ToGbk(w));
}

}  // namespace

}  // namespace qm::natives

// flags is not read. key must have room for 33 char16_t: 32 random lowercase hex digits and a
// terminator; no other function here stores or checks it.
uint32_t RmStartSession(uint32_t* session, uint32_t flags, char16_t* key) {
  return qm::runtime::ExportBarrier<uint32_t>(kErrorInvalidParameter, [&]() -> uint32_t {
    if (!session || !key) return kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(qm::natives::g_rm_mutex);
    if (qm::natives::g_rm_sessions.size() >= qm::natives::kMaxRmSessions) return kErrorMaxSessions;
    uint32_t id = qm::natives::g_rm_next++;
    qm::natives::g_rm_sessions[id] = qm::natives::RmSession{};
    // One generator per thread, seeded once from random_device, so concurrent starts share no
    // generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* kHex = "0123456789abcdef";
    // rng() & 15 keeps the low four bits, picking one of the 16 digits.
    for (int i = 0; i < 32; ++i) key[i] = static_cast<char16_t>(kHex[rng() & 15]);
    key[32] = 0;
    *session = id;
    return 0;
  });
}

// apps, app_ids, services and service_names are not read; only the files are registered.
uint32_t RmRegisterResources(uint32_t session, uint32_t files, const char16_t** file_names, uint32_t apps,
                             void* app_ids, uint32_t services, const char16_t** service_names) {
  return qm::runtime::ExportBarrier<uint32_t>(kErrorInvalidParameter, [&]() -> uint32_t {
    if (files > 0 && !file_names) return kErrorInvalidParameter;
    std::vector<std::string> paths;
    // Every path is converted and resolved before the lock is taken, and a null entry fails the
    // call before the session is touched, so a failing call adds no file.
    for (uint32_t i = 0; i < files; ++i) {
      if (!file_names[i]) return kErrorInvalidParameter;
      paths.push_back(qm::natives::Resolved(qm::natives::Utf16ToSystemPath(file_names[i])));
    }
    std::lock_guard<std::mutex> lock(qm::natives::g_rm_mutex);
    auto it = qm::natives::g_rm_sessions.find(session);
    if (it == qm::natives::g_rm_sessions.end()) return kErrorInvalidHandle;
    it->second.files.insert(paths.begin(), paths.end());
    return 0;
  });
}

uint32_t RmGetList(uint32_t session, uint32_t* needed, uint32_t* count, RM_PROCESS_INFO* infos,
                   uint32_t* reboot_reasons) {
  return qm::runtime::ExportBarrier<uint32_t>(kErrorInvalidParameter, [&]() -> uint32_t {
    // infos may be null only when *count is 0, which lets a first call learn *needed.
    if (!needed || !count || !reboot_reasons || (*count > 0 && !infos)) return kErrorInvalidParameter;
    std::set<std::string> files;
    {
      std::lock_guard<std::mutex> lock(qm::natives::g_rm_mutex);
      auto it = qm::natives::g_rm_sessions.find(session);
      if (it == qm::natives::g_rm_sessions.end()) return kErrorInvalidHandle;
      // Copied so that the scan below, which reads every process's mapped files, runs without
      // holding the lock.
      files = it->second.files;
    }
    std::vector<RM_PROCESS_INFO> found;
    for (pid_t pid : ListPids(4096)) {
      bool uses = false;
      for (const std::string& f : qm::natives::FilesOf(pid)) {
        if (files.count(f)) {
          uses = true;
          break;
        }
      }
      if (!uses) continue;
      RM_PROCESS_INFO info;
      std::memset(&info, 0, sizeof info);
      qm::platform::ProcessStat stat;
      // A process that ended, or whose stat cannot be read, is left out even when it matched.
      if (!qm::platform::ReadProcessStat(pid, stat)) continue;
      info.process.pid = static_cast<uint32_t>(pid);
      info.process.start = TicksToFileTime(stat.start_time);
      std::u16string name = qm::platform::cp::Utf8ToUtf16(stat.name);
      // At most 255 units, so the zero left by memset stays as the terminator of the 256-unit
      // field.
      name.resize(std::min<size_t>(name.size(), 255));
      std::memcpy(info.app_name, name.data(), name.size() * sizeof(char16_t));
      info.app_type = 0;    // unknown kind of application
      info.app_status = 1;  // running
      found.push_back(info);
    }
    *reboot_reasons = 0;
    *needed = static_cast<uint32_t>(found.size());
    // Example: *count 2 and three matches gives *needed 3, nothing copied, *count still 2, and
    // kErrorMoreData so the caller can retry with room for 3.
    if (found.size() > *count) return kErrorMoreData;
    if (!found.empty()) std::memcpy(infos, found.data(), found.size() * sizeof(RM_PROCESS_INFO));
    *count = static_cast<uint32_t>(found.size());
    return 0;
  });
}

uint32_t RmEndSession(uint32_t session) {
  return qm::runtime::ExportBarrier<uint32_t>(kErrorInvalidParameter, [&]() -> uint32_t {
    std::lock_guard<std::mutex> lock(qm::natives::g_rm_mutex);
    // erase returns 1 for a live session and 0 for an unknown or already ended one.
    return qm::natives::g_rm_sessions.erase(session) == 1 ? 0 : kErrorInvalidHandle;
  });
}
