// The hot-patch thread and qm_get_js_hotpatch.
#include "browser/hot_patch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "browser/exports_hotpatch.h"
#include "net/exports_net.h"
#include "net/transfer.h"
#include "net/update_check.h"
#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/log.h"
#include "runtime/profile.h"
#include "runtime/settings.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "scripthost/thread_set.h"

namespace qm::browser {
namespace {

// Patches are small texts; anything larger is refused unread.
constexpr size_t kPatchLimit = 4u << 20;
// Fetch tries each patch kind this many times; an attempt that fails at download, signature, check
// or move starts the next one, and shutdown ends the loop early.
constexpr int kAttempts = 3;
// Pause between checks in WaitWorker while a worker is not ready yet.
constexpr auto kPoll = std::chrono::milliseconds(50);
// Workers 0 to 5; PostToEveryWorker serves them in this order.
constexpr int32_t kWorkers = 6;

std::mutex g_url_lock;
std::string g_js_hotpatch_url;  // under g_url_lock; complete before g_done
// Stored with release only after g_js_hotpatch_url has its final value; JsHotPatchUrl loads it
// with acquire, so before the run ends callers get no address at all.
std::atomic<bool> g_done{false};

std::string LuaMarker(const std::string& revision) { return "--" + revision; }
std::string JsMarker(const std::string& revision) { return "/*" + revision + "*/"; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first line holds the marker as a whole: a revision in it is never a
// part of a longer number ("--817190" is not the marker of 81719).
bool TextFirstLineHas(std::string_view text, const std::string& marker) {
  // Only text up to the first newline counts; with no newline, find gives npos and the whole text
  // is the line.
  std::string_view line = text.substr(0, text.find('\n'));
  // Every occurrence is tried, so "--817190 --81719" still matches on the second one after the
  // first fails the digit test.
  for (size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
    size_t end = at + marker.size();
    if (end == line.size() || !IsDigit(line[end])) return true;
  }
  return false;
}

// A file of the hot-patch folder that belongs to `revision`: its name is the
// revision's patch name exactly, or that name with a suffix after a dot
// (".tmp", ".sig").
bool OfRevision(const std::string& path, const std::string& revision) {
  // Either separator ends the folder part; with none, the whole path is the name.
  size_t slash = path.find_last_of("/\\");
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  for (const char* ext : {".lua", ".js"}) {
    std::string own = revision + ext;
    // For revision 81719, "81719.lua" and "81719.js.tmp.sig" match, while "81719.lua2" and
    // "817190.js" do not.
    if (name.substr(0, own.size()) == own && (name.size() == own.size() || name[own.size()] == '.')) return true;
  }
  return false;
}

bool Stopping() { return scripthost::g_shutting_down.load(); }

// Waits (polling) until worker `index` of the script host is ready; false
// once the host has been stopped.
scripthost::ThreadSet* WaitWorker(int32_t index) {
  // The thread set may not exist yet, hence the null test before WaitReady; the loop ends only on
  // readiness or shutdown.
  for (;;) {
    if (Stopping()) return nullptr;
    scripthost::ThreadSet* set = scripthost::g_thread_set.load();
    if (set && set->WaitReady(index)) return set;
    std::this_thread::sleep_for(kPoll);
  }
}

// A worker that is not ready yet holds back the posts to every higher index; on shutdown the
// remaining workers get nothing.
void PostToEveryWorker(const char* code, int32_t length) {
  for (int32_t index = 0; index < kWorkers; ++index) {
    scripthost::ThreadSet* set = WaitWorker(index);
    if (!set) return;
    set->Post(index, nullptr, false, true, code, length);
  }
}

std::string HotPatchKey() {
  // An empty or undecodable setting gives an empty key, which makes RunHotPatch skip fetching and
  // makes CheckSignedPatch refuse every patch.
  std::string text = runtime::GetSetting("HotPatchPublicKey", "", 1024);
  if (text.empty()) return {};
  auto key = net::DecodeEd25519PublicKey(text);
  if (!key) {
    runtime::LogPrintf("hot patch key ignored: not an Ed25519 key in base64");
    return {};
  }
  return *key;
}

// Three attempts at one patch kind: the patch and its signature into their
// temporary files; a checked pair replaces the kept one.
void Fetch(const std::string& address, const std::string& query, const std::string& final_path, bool lua,
           const std::string& revision, const std::string& key) {
  // For ".../81719.lua" the patch goes to ".../81719.lua.tmp" and its signature to
  // ".../81719.lua.tmp.sig", where CheckSignedPatch looks for it (path + ".sig").
  const std::string tmp = final_path + ".tmp";
  const std::string sig_tmp = tmp + ".sig";
  // Checked once, before any attempt: an address that is not https ends the fetch without a
  // download.
  if (address.rfind("https://", 0) != 0) {
    runtime::LogPrintf("hot patch address refused, not https: %s", address.c_str());
    return;
  }
  for (int attempt = 0; attempt < kAttempts && !Stopping(); ++attempt) {
    // A failed patch download leaves the kept pair untouched and starts the next attempt.
    if (net::DownloadFile(address + query, tmp) != 0) continue;
    if (net::DownloadFile(address + ".sig" + query, sig_tmp) != 0) {
      runtime::LogPrintf("hot patch %s skipped: no signature", address.c_str());
      runtime::RemoveFile(tmp);
      continue;
    }
    // The downloaded pair is checked where it lies, before anything replaces the kept files.
    std::string problem = CheckSignedPatch(tmp, lua, revision, key);
    if (!problem.empty()) {
      runtime::LogPrintf("hot patch %s skipped: %s", address.c_str(), problem.c_str());
      runtime::RemoveFile(tmp);
      runtime::RemoveFile(sig_tmp);
      continue;
    }
    const std::string final_sig = final_path + ".sig";
    // The signature is moved before the patch; when both moves succeed the fetch ends, otherwise
    // read-only flags are cleared and the next attempt downloads again.
    if (runtime::MoveFileRetry(sig_tmp, final_sig) && runtime::MoveFileRetry(tmp, final_path)) return;
    runtime::LogPrintf("failed to move %s to %s, GetLastError() returns %d", tmp.c_str(), final_path.c_str(), errno);
    runtime::ClearReadOnly(tmp);
    runtime::ClearReadOnly(final_path);
  }
}

}  // namespace

std::string HotPatchBaseAddress(bool in_inner) {
  return in_inner ? "https://build.quill-marsh.example/patch/clienti/hotpatch/"
                  : "https://cdn.quill-marsh.example/xt/vrb/";
}

void AppendRandomQuery(std::string& address, std::minstd_rand& random) {
  address += '?';
  // Each letter is random() % 26 added to 'a', so the query is always eleven characters.
  for (int i = 0; i < 10; ++i) address += static_cast<char>('a' + random() % 26);
}

std::string CheckSignedPatch(const std::string& path, bool lua, const std::string& revision, const std::string& raw_key,
                             std::string* checked_text) {
  // Without a key nothing passes, not even a pair kept from an earlier start.
  if (raw_key.empty()) return "no key (setting HotPatchPublicKey)";
  std::string text, signature;
  // The text is read once, within kPatchLimit, and those same bytes are marker-checked, verified
  // and handed to checked_text.
  if (!net::ReadWholeForCheck(path.c_str(), kPatchLimit, text) ||
      !TextFirstLineHas(text, lua ? LuaMarker(revision) : JsMarker(revision))) {
    return "invalid";
  }
  if (!net::ReadWholeForCheck((path + ".sig").c_str(), kPatchLimit, signature)) return "no signature";
  // Only a result of exactly 1 counts as verified.
  if (net::VerifyEd25519(text, signature, raw_key) != 1) return "signature does not verify";
  if (checked_text) *checked_text = std::move(text);
  return {};
}

void RunHotPatch() {
  const runtime::LaunchState& state = runtime::GetLaunchState();
  const std::string base = HotPatchBaseAddress(state.in_inner);
  const std::string revision = std::to_string(runtime::GetRevision());
  runtime::LogPrintf("hot patch thread starts for revision %s, delay %d s", revision.c_str(), state.hot_patch_delay);
  if (state.hot_patch_delay > 0) std::this_thread::sleep_for(std::chrono::seconds(state.hot_patch_delay));

  // All patch files live in the cache folder's "hotpatch" subfolder, created when missing.
  const std::string folder = runtime::GetAppFolders().CachePath("hotpatch\\");
  if (!runtime::DirExists(folder)) runtime::MakeFolderPath(folder);
  std::vector<std::string> files;
  if (!runtime::ListFilesRecursive(folder, files, 0)) runtime::LogPrintf("faield to get content of %s", folder.c_str());
  // Files of other revisions are deleted; this revision's patches, signatures and temporaries
  // stay.
  for (const std::string& f : files) {
    if (!OfRevision(f, revision)) runtime::RemoveFile(f);
  }

  const std::string key = HotPatchKey();
  if (key.empty()) runtime::LogPrintf("no hot patch key (setting HotPatchPublicKey): hot patches are not fetched");
  thread_local std::minstd_rand random;  // never seeded: the letters repeat from start to start

  const std::string lua_final = folder + revision + ".lua";
  std::string lua_query;
  AppendRandomQuery(lua_query, random);
  // Without a key nothing is fetched; the kept file is still checked below and refused for the
  // missing key.
  if (!key.empty()) Fetch(base + revision + ".lua", lua_query, lua_final, true, revision, key);
  std::string lua_text;
  // Checks whatever file is kept now: the one just fetched, or when every attempt failed, the pair
  // an earlier start of this revision left.
  std::string problem = CheckSignedPatch(lua_final, true, revision, key, &lua_text);
  if (problem.empty()) {
    // The bytes that were checked are the ones run.
    PostToEveryWorker(lua_text.c_str(), static_cast<int32_t>(lua_text.size()));
    runtime::LogPrintf("lua hot patch %s applied", revision.c_str());
  } else {
    runtime::LogPrintf("the hot patch lua file is invalid: %s", lua_final.c_str());
    runtime::LogPrintf("hot patch lua: %s", problem.c_str());
    runtime::GatherPrintf("noHotpatch=lua");
  }

  const std::string js_final = folder + revision + ".js";
  std::string js_query;
  AppendRandomQuery(js_query, random);
  // The JS address has no ".js" suffix: base + revision, with its signature at base + revision +
  // ".sig".
  if (!key.empty()) Fetch(base + revision, js_query, js_final, false, revision, key);
  problem = CheckSignedPatch(js_final, false, revision, key);
  {
    std::lock_guard<std::mutex> lock(g_url_lock);
    if (problem.empty()) {
      g_js_hotpatch_url = "http://quill-marsh-cache/hotpatch/" + revision + ".js";
      runtime::LogPrintf("js hot patch %s is ready", revision.c_str());
    } else {
      // "no patch" is not empty, so after the run JsHotPatchUrl returns it as a value; only an
      // empty address, before the run or after a reset, gives no value.
      g_js_hotpatch_url = "no patch";
      runtime::LogPrintf("js hot patch is empty");
      runtime::LogPrintf("hot patch js: %s", problem.c_str());
      runtime::GatherPrintf("noHotpatch=js");
    }
  }
  // Set last, after the address under the lock, so a reader that sees true also sees the address.
  g_done.store(true, std::memory_order_release);

  static const char kInitialize[] = " Initialize() ";
  // Posted only after the Lua patch was posted, or refused, and after the JS address is settled.
  PostToEveryWorker(kInitialize, static_cast<int32_t>(sizeof(kInitialize) - 1));
}

void StartHotPatchThread() {
  // Detached: nothing joins the thread, which ends when RunHotPatch returns.
  std::thread([] { runtime::ExportBarrier([] { RunHotPatch(); }); }).detach();
}

void ResetHotPatchForTesting() {
  g_done.store(false);
  std::lock_guard<std::mutex> lock(g_url_lock);
  g_js_hotpatch_url.clear();
}

std::optional<std::string> JsHotPatchUrl() {
  // Acquire pairs with the release store in RunHotPatch.
  if (!g_done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_url_lock);
  if (g_js_hotpatch_url.empty()) return std::nullopt;
  return g_js_hotpatch_url;
}

}  // namespace qm::browser
