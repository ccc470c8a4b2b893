#include "runtime/gather.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace qm::runtime {

const char* const kQuitGatherScript =
    "util.GatherForceSending()   util.Gather([[quit=1]])  ku.GatherInfo() kumini.GatherInfo() "
    "util.GatherForceSendingDone() ";

namespace {

struct GatherFile {
  FILE* file = nullptr;  // guarded by lock
  int32_t size = 0;      // guarded by lock
  std::recursive_mutex lock;
  std::string client_key;  // guarded by lock
};

GatherFile& Gather() {
  static GatherFile g;
  return g;
}

std::atomic<bool> g_gather_lock_created{false};
std::atomic<bool> g_gather_sending{false};

// The script that hands `text` to util.GatherPlain inside a long bracket,
// which keeps quotes and backslashes as they are. The usual level is five
// '='; a text that contains the closing bracket of a level gets a longer
// one, so no text can end the string early and run as script. The text is
// looked at with the first ']' of the closing bracket behind it: a text that
// ends in "]=====" would close the string there.
std::string GatherScript(const char* text) {
  std::string t = std::string(text) + "]";
  std::string eq(5, '=');
  while (t.find("]" + eq + "]") != std::string::npos) eq.push_back('=');
  t.pop_back();
  return "util.GatherPlain([" + eq + "[" + t + "]" + eq + "])";
}

// Hands one finished line to the gather worker; when there is no worker set,
// or it does not take the line (not yet started, or stopping), the line goes
// to the file as it is, unstamped, rather than being lost.
void HandOver(const char* text) {
  if (HasGatherPoster() && PostGatherScript(GatherScript(text).c_str())) return;
  AppendGatherLine(text);
}

}  // namespace

std::string GatherFilePath() { return GetAppFolders().CachePath("gather"); }

std::string GatherClientKey() {
  GatherFile& g = Gather();
  std::lock_guard<std::recursive_mutex> lock(g.lock);
  return g.client_key;
}

int OpenGatherFile() {
  GatherFile& g = Gather();
  std::lock_guard<std::recursive_mutex> lock(g.lock);
  g_gather_lock_created.store(true);
  g.client_key = GetClientKey();
  LogPrintf("client key=%s", g.client_key.c_str());
  if (g.file) {
    std::fclose(g.file);
    g.file = nullptr;
  }
  g.file = OpenPrivateFileRetry(GatherFilePath(), "a+");
  if (g.file) {
    std::fseek(g.file, 0, SEEK_END);
    long pos = std::ftell(g.file);
    g.size = pos > 0 ? static_cast<int32_t>(pos) : 0;
  }
  return 1;
}

}  // namespace qm::runtime

namespace qm::runtime {

int32_t AppendGatherLine(const char* info) {
  if (!g_gather_lock_created.load()) return 0;
  GatherFile& g = Gather();
  std::lock_guard<std::recursive_mutex> lock(g.lock);
  if (g.file && info && *info) {
    size_t w = std::fwrite(info, 1, std::strlen(info), g.file);
    if (w > 0) g.size += static_cast<int32_t>(w);
    if (std::fputs("\n", g.file) >= 0) g.size += 1;
    std::fflush(g.file);
  }
  return g.size;
}

}  // namespace qm::runtime

namespace qm::runtime {

void PauseGather() {
  if (!g_gather_lock_created.load()) return;
  GatherFile& g = Gather();
  std::lock_guard<std::recursive_mutex> lock(g.lock);
  if (g.file) {
    std::fclose(g.file);
    g.file = nullptr;
  }
}

void ResumeGather() {
  if (!g_gather_lock_created.load()) return;
  GatherFile& g = Gather();
  std::lock_guard<std::recursive_mutex> lock(g.lock);
  if (!g.file) g.file = OpenPrivateFileRetry(GatherFilePath(), "a+");
}

}  // namespace qm::runtime

namespace qm::runtime {

void SetGatherSending(bool sending) { g_gather_sending.store(sending); }

bool GatherIsSending() { return g_gather_sending.load(); }

void GatherLine(const char* info) {
  if (info) HandOver(info);
}

}  // namespace qm::runtime

namespace qm::runtime {

void GatherPrintf(const char* fmt, ...) {
  if (!fmt) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  HandOver(buf);
}

void StartQuitGather() {
  SetGatherSending(true);
  if (HasGatherPoster()) PostGatherScript(kQuitGatherScript);
}

}  // namespace qm::runtime
