/*
 * Resolves a UI path to bytes by trying, in turn, a loose file under the resource folder, an entry
 * of the active UI archive, and the resources compiled into the executable, found through the row
 * table. The active archive is a shared pointer swapped under a mutex, so a lookup that took a
 * copy keeps its archive alive while SwitchUiArchive or LoadUiArchive installs another. Construct
 * stores the password setting before loading, because an archive is decrypted with whatever
 * password is set when it is opened. A one-way flag tells whether compiled-in files may be kept
 * for the run. Switching an archive or letting loose UI files appear clears the flag and calls the
 * registered handler, after which CompiledInGeneration answers a per-process value instead of the
 * build digest.
 */
#include "resources/resource_store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "resources/exports_resources.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/settings.h"

extern "C" {
// Start of the compiled-in bytes; each row's offset counts from here.
extern const uint8_t qm_resource_blob[];
extern const uint8_t qm_resource_blob_end[];
// Digest of this build's compiled-in files, answered by CompiledInGeneration while those files
// stay for the run.
extern const char qm_resource_blob_digest[];
}

namespace qm::resources {
namespace {

// One compiled-in resource: its UI path (the key of Rows), its id (the key of
// FindCompiledResource), and where its bytes sit in the blob.
struct RowInfo {
  const char* path;
  int id;
  int64_t offset;  // -1: no compiled-in bytes
  int32_t size;
};

// Both lookups scan this same array: by id in FindCompiledResource, and by path when Rows builds
// its map.
const RowInfo kRows[] = {
#include "resource_rows.inc"
};

std::mutex g_archive_mutex;
// Guarded by g_archive_mutex; readers copy the pointer under the lock and use the archive after
// releasing it.
std::shared_ptr<const UiArchive> g_archive;
// Serialises archive switches so two workers cannot interleave their
// remember/restore of the path.
std::mutex g_switch_mutex;

std::mutex g_password_mutex;
// Guarded by g_password_mutex and copied out whole, so a reader never sees a half-written
// password.
std::string g_password = kDefaultUiArchivePassword;

// Starts true and is only ever cleared, except by ResetCompiledInFilesStayForTesting.
std::atomic<bool> g_compiled_in_stay{true};
// Atomic, so the handler can be set on one thread while a switch on another loads and calls it.
std::atomic<void (*)()> g_files_replaced_handler{nullptr};

// Deleter for ScopedFile; a failed fopen leaves a null pointer, which is skipped.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using ScopedFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace

// Linear scan in which the first row with the id decides: a row whose offset is negative answers
// false even if a later row has the same id.
bool FindCompiledResource(int id, const uint8_t** data, int32_t* size) {
  for (const RowInfo& row : kRows) {
    if (row.id != id) continue;
    if (row.offset < 0) return false;
    *data = qm_resource_blob + row.offset;
    *size = row.size;
    return true;
  }
  return false;
}

std::shared_ptr<const UiArchive> ActiveUiArchive() {
  std::lock_guard<std::mutex> lock(g_archive_mutex);
  return g_archive;
}

// The previous archive is moved into `old` so that, when this is the last reference, its
// destruction and the freeing of every entry happen after the lock is released.
void SetActiveUiArchive(std::shared_ptr<const UiArchive> archive) {
  std::shared_ptr<const UiArchive> old;
  {
    std::lock_guard<std::mutex> lock(g_archive_mutex);
    old = std::move(g_archive);
    g_archive = std::move(archive);
  }
  // The replaced archive dies here, or with the last lookup still using it.
}

void SetUiArchivePassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(g_password_mutex);
  g_password = password;
}

std::string UiArchivePassword() {
  std::lock_guard<std::mutex> lock(g_password_mutex);
  return g_password;
}

// Reads the whole file; an empty read counts as a missing file. The revision is stored as soon as
// the header parses, before any entry loads, so a file whose header is valid but whose entries all
// fail still sets the revision and then answers null.
std::shared_ptr<const UiArchive> OpenUiArchive(const std::string& gbk_path) {
  if (gbk_path.empty()) return nullptr;
  std::vector<uint8_t> bytes;
  runtime::ReadAll(gbk_path, bytes);
  if (bytes.empty()) return nullptr;
  int32_t revision = 0;
  bool revision_read = false;
  if (!ParseUiArchiveHeader(bytes.data(), bytes.size(), &revision, &revision_read)) return nullptr;
  if (revision_read) {
    runtime::SetRevision(revision);
    runtime::LogPrintf("ui.resource's revision: %d", revision);
  }
  auto archive = std::make_shared<UiArchive>();
  // The password is copied at this moment, so a later SetUiArchivePassword does not affect an
  // archive that is already loaded.
  if (archive->Load(bytes.data(), bytes.size(), UiArchivePassword()) == 0) return nullptr;
  return archive;
}

LooseFile OpenLooseResource(const std::string& ui_path, int* fd, uint64_t* size) {
  std::string disk_name = runtime::GetAppFolders().ResourcePath(ui_path);
  // Only a regular file opens, never blocking on a FIFO under the name; it
  // stays non-blocking, which a regular file reads the same with.
  int opened = platform::OpenRegularFileAt(AT_FDCWD, platform::ToSystemPath(disk_name).c_str(), O_RDONLY | O_NONBLOCK);
  if (opened < 0) {
    // These errors all mean that no file stands under the name, so the caller falls back to the
    // archive and the compiled-in bytes.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == EISDIR) return LooseFile::kAbsent;
    if (errno == ENXIO) return LooseFile::kUnusable;  // a FIFO, a device or a socket
    // For any other error, existence is checked again to tell a missing file (fall back) from one
    // that exists but cannot be opened (shown, then unusable).
    if (!qm::runtime::FileExists(disk_name)) return LooseFile::kAbsent;
    runtime::ShowMessageBox(platform::cp::Utf8ToGbk("文件存在却无法打开").c_str(), "error", runtime::kMbIconStop);
    return LooseFile::kUnusable;
  }
  struct stat st;
  if (fstat(opened, &st) != 0) {
    close(opened);
    return LooseFile::kAbsent;
  }
  // An empty file is unusable, not absent, matching LoadResourceFrom, which also stops at an empty
  // loose file instead of falling back.
  if (st.st_size <= 0) {
    close(opened);
    runtime::LogPrintf("empty file: %s", disk_name.c_str());
    return LooseFile::kUnusable;
  }
  *fd = opened;
  *size = static_cast<uint64_t>(st.st_size);
  return LooseFile::kOpen;
}

// The new path is recorded before the open and put back if the open fails; g_switch_mutex stops a
// second switch from saving this intermediate path as its own "previous" one.
bool SwitchUiArchive(const std::string& gbk_path) {
  std::lock_guard<std::mutex> lock(g_switch_mutex);
  std::string previous_path = runtime::GetUiResourcePath();
  runtime::SetUiResourcePath(gbk_path);
  auto archive = OpenUiArchive(gbk_path);
  if (!archive) {
    runtime::SetUiResourcePath(previous_path);
    return false;
  }
  // From here on a path may answer other bytes than the compiled-in ones
  // the engine holds: they are asked again at each use, and what the engine
  // kept of them goes.
  EndCompiledInFilesStayForTheRun();
  // The flag is cleared before the new archive becomes visible, and the handler runs after it, on
  // this thread.
  SetActiveUiArchive(std::move(archive));
  if (auto handler = g_files_replaced_handler.load()) handler();
  return true;
}

// A relaxed load: the flag only ever goes from true to false.
bool CompiledInFilesStayForTheRun() { return g_compiled_in_stay.load(std::memory_order_relaxed); }

void EndCompiledInFilesStayForTheRun() { g_compiled_in_stay.store(false); }

bool LooseUiFilesMayComeAndGo() {
  // The exchange lets only the caller that actually clears the flag run the handler; every later
  // call returns false.
  if (!g_compiled_in_stay.exchange(false)) return false;
  if (auto handler = g_files_replaced_handler.load()) handler();
  return true;
}

void ResetCompiledInFilesStayForTesting() { g_compiled_in_stay.store(true); }

// While the flag holds, this is the build digest. Afterwards it is a string built once per
// process, for example pid 42, time 1000 and random bytes 0xAB 0x01 give "run-42-1000-ab01".
std::string CompiledInGeneration() {
  if (CompiledInFilesStayForTheRun()) return qm_resource_blob_digest;
  static const std::string own = [] {
    unsigned char raw[12];
    size_t got = 0;
    while (got < sizeof raw) {
      ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
      // On an error or a zero return the loop stops; any bytes already received are still used,
      // and the pid and time keep the value distinct.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Without randomness: the process id and the time, still unlike an
    // earlier run's.
    std::string text = "run-" + std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-";
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < got; ++i) {
      // High nibble first, so byte 0xAB becomes "ab".
      text.push_back(kHex[raw[i] >> 4]);
      text.push_back(kHex[raw[i] & 15]);
    }
    return text;
  }();
  return own;
}

void SetUiFilesReplacedHandler(void (*handler)()) { g_files_replaced_handler.store(handler); }

}  // namespace qm::resources

using namespace qm::resources;

namespace qm::resources {

// Rows is built first. The password setting (read with a limit of 260) is stored before
// LoadUiArchive, so the archive is opened with it.
void ResourceTable::Construct() {
  Rows();
  SetUiArchivePassword(runtime::GetSetting("UIResourcePassword", kDefaultUiArchivePassword, 260));
  LoadUiArchive();
}

// Built once, on first use, from kRows. With emplace, the first row of a duplicated path keeps it.
const std::map<std::string, int>& ResourceTable::Rows() {
  static const std::map<std::string, int> rows = [] {
    std::map<std::string, int> m;
    for (const RowInfo& row : kRows) m.emplace(row.path, row.id);
    return m;
  }();
  return rows;
}

// Exact byte comparison of the whole path: no case folding and no separator rewriting.
int FindResourceByName(const std::string& path) {
  const auto& rows = ResourceTable::Rows();
  auto it = rows.find(path);
  return it == rows.end() ? -1 : it->second;
}

// Unlike SwitchUiArchive, a failure here still replaces the active archive, with null, so no
// archive stays active.
bool LoadUiArchive() {
  auto archive = OpenUiArchive(runtime::GetUiResourcePath());
  bool ok = archive != nullptr;
  SetActiveUiArchive(std::move(archive));
  return ok;
}

namespace {

// The body of LoadResource and LoadPackedResource; pin null: archive entries
// are copied. look_for_loose false: straight to the archive and the
// compiled-in bytes.
int LoadResourceFrom(const std::string& path, const uint8_t** data, int32_t* size, std::vector<uint8_t>& buffer,
                     std::shared_ptr<const void>* pin, bool look_for_loose = true) {
  // An empty path answers 1 with null data, the same as "not found".
  if (path.empty()) {
    *data = nullptr;
    *size = 0;
    return 1;
  }

  std::string disk_name;
  if (look_for_loose) {
    // The marker may appear anywhere; the text after its 7 characters is converted from UTF-8 to
    // GBK and used as the disk name as it is, not under the resource folder. For example,
    // "file///data/a.txt" gives "data/a.txt".
    size_t file_mark = path.find("file///");
    if (file_mark != std::string::npos)
      disk_name = platform::cp::Utf8ToGbk(std::string_view(path).substr(file_mark + 7));
    else
      disk_name = runtime::GetAppFolders().ResourcePath(path);
  }

  // A loose file always answers 0 and never writes data or size: its bytes, possibly none, are
  // only in buffer. It also never falls back to the archive, even when empty or unreadable.
  if (look_for_loose && qm::runtime::FileExists(disk_name)) {
    buffer.clear();
    ScopedFile f(platform::FopenRegularFile(platform::ToSystemPath(disk_name).c_str(), "rb"));
    if (!f) {
      runtime::ShowMessageBox(platform::cp::Utf8ToGbk("文件存在却无法打开").c_str(), "error", runtime::kMbIconStop);
      return 0;
    }
    long length = -1;
    if (fseek(f.get(), 0, SEEK_END) == 0) length = ftell(f.get());
    // ftell's -1 on failure and an empty file both end here with an empty buffer.
    if (length <= 0) {
      runtime::LogPrintf("empty file: %s", disk_name.c_str());
      return 0;
    }
    fseek(f.get(), 0, SEEK_SET);
    buffer.resize(static_cast<size_t>(length));
    size_t got = fread(buffer.data(), 1, buffer.size(), f.get());
    if (got != buffer.size()) {
      // Keep only what was read, so the caller never sees bytes that are not
      // the file's.
      buffer.resize(got);
      runtime::ShowMessageBox(platform::cp::Utf8ToGbk("fread in LoadResource() error").c_str(), "error",
                              runtime::kMbIconStop);
    }
    return 0;
  }

  // The archive copy taken here keeps the archive alive for this lookup even if a switch replaces
  // it meanwhile. An empty entry is treated as missing and falls through to the compiled-in bytes.
  if (auto archive = ActiveUiArchive()) {
    if (const auto* entry = archive->Get(ArchiveEntryName(path)); entry && !entry->empty()) {
      // With a pin, data points into the archive's own entry, and the pin keeps that archive, and
      // so those bytes, alive for as long as the caller holds it.
      if (pin) {
        *data = entry->data();
        *size = static_cast<int32_t>(entry->size());
        *pin = std::move(archive);
        return 1;
      }
      buffer = *entry;
      *data = buffer.data();
      *size = static_cast<int32_t>(buffer.size());
      return 0;
    }
  }

  *data = nullptr;
  *size = 0;
  // Last resort: compiled-in bytes. A missing path containing "ui/lua" is not logged.
  int id = FindResourceByName(path);
  if (id == -1) {
    if (path.find("ui/lua") == std::string::npos)
      runtime::LogPrintf("failed to FindResourceByName on %s", path.c_str());
    return 1;
  }
  if (!FindCompiledResource(id, data, size)) {
    runtime::LogPrintf("failed to ::FindResource on %s", path.c_str());
    *data = nullptr;
    *size = 0;
  }
  return 1;
}

}  // namespace

int LoadResource(const std::string& path, const uint8_t** data, int32_t* size, std::vector<uint8_t>& buffer) {
  return LoadResourceFrom(path, data, size, buffer, nullptr);
}

// Skips the loose-file step and passes the pin, so archive entries come back pinned instead of
// copied.
void LoadPackedResource(const std::string& path, const uint8_t** data, int32_t* size,
                        std::shared_ptr<const void>* pin) {
  std::vector<uint8_t> unused;
  LoadResourceFrom(path, data, size, unused, pin, false);
}

// Checks the loose file itself, under the resource folder, first. Anything else, including a
// "file///" path, goes through LoadResource.
int32_t CopyResource(const std::string& file, char* buff, int32_t len) {
  std::string disk_name = runtime::GetAppFolders().ResourcePath(file);
  if (runtime::FileExists(disk_name)) {
    ScopedFile f(platform::FopenRegularFile(platform::ToSystemPath(disk_name).c_str(), "rb"));
    if (!f) {
      runtime::ShowMessageBox(platform::cp::Utf8ToGbk("文件存在却无法打开").c_str(), "error", runtime::kMbIconStop);
      return 0;
    }
    // A size query: the file's length, clamped to the int32 range, with 0 if seeking or ftell
    // fails.
    if (len == 0) {
      if (fseek(f.get(), 0, SEEK_END) != 0) return 0;
      long length = ftell(f.get());
      return length < 0 ? 0 : length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    }
    if (len < 0 || !buff) return 0;
    // Reads at most len bytes, so a longer file gives its first len bytes and answers len.
    size_t got = fread(buff, 1, static_cast<size_t>(len), f.get());
    if (got != static_cast<size_t>(len)) {
      runtime::ShowMessageBox(platform::cp::Utf8ToGbk("fread in qm_get_resource() error").c_str(), "error",
                              runtime::kMbIconStop);
      return static_cast<int32_t>(got);
    }
    return len;
  }
  const uint8_t* data = nullptr;
  int32_t size = 0;
  std::vector<uint8_t> buffer;
  int result = LoadResource(file, &data, &size, buffer);
  // An answer of 0 with data still null means LoadResource's loose-file branch, whose bytes sit in
  // buffer.
  if (result == 0 && data == nullptr) {
    // A loose file that LoadResource read (e.g. through "file///").
    data = buffer.data();
    size = static_cast<int32_t>(buffer.size());
  }
  if (len == 0) return size;
  if (len < 0) return 0;
  // The count is the smaller of the two sizes; for example, len 100 with a 40-byte resource copies
  // 40 and answers 40.
  int32_t count = len < size ? len : size;
  if (data && size > 0 && buff) {
    memcpy(buff, data, static_cast<size_t>(count));
  } else {
    runtime::LogPrintf("try to mempcy invalid data = %d, len = %d", data ? 1 : 0, len);
  }
  return count;
}

}  // namespace qm::resources
