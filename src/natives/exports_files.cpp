// The file, folder, shortcut and archive exports: GBK texts in, the
// translation point of the platform layer, the walks and readers of this
// folder underneath.
#include "natives/exports_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "natives/channel_file.h"
#include "natives/cmdline.h"
#include "natives/desktop_entry.h"
#include "natives/folder_ops.h"
#include "natives/script_files.h"
#include "natives/spawn.h"
#include "natives/system_errors.h"
#include "natives/unzip.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/exports_runtime.h"
#include "runtime/files.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/log.h"
#include "runtime/md5.h"
#include "runtime/strings.h"
#include "runtime/text.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/script_errors.h"

using namespace qm::natives;

namespace qm::natives {

namespace {

// qm_make_link's answer when it ends on an exception (E_FAIL).
constexpr auto kComFailure = static_cast<int32_t>(0x80004005u);

// qm_md5sum reads files in pieces of this size: large enough that the system
// calls cost little next to the digest (a piece size is not observable).
constexpr size_t kMd5Piece = 1u << 20;
// Files at least this large are read on a helper thread while the caller
// digests, so the copying out of the page cache overlaps the digest.
constexpr off_t kMd5OverlapFrom = 16 << 20;

// Feeds the file's pieces in order until a read fails or returns 0 bytes;
// true when at least one piece was fed.
bool DigestPieces(int fd, runtime::Md5* md5) {
  // Reuses one 1 MiB buffer for the whole file, and read may return less than a full piece, so
  // pieces can vary in size. A 2.5 MiB file is usually fed as 1 MiB, 1 MiB and 0.5 MiB. An empty
  // file feeds nothing and gives false.
  std::vector<char> piece(kMd5Piece);
  bool fed = false;
  for (;;) {
    ssize_t n = read(fd, piece.data(), piece.size());
    if (n <= 0) return fed;
    md5->Update(piece.data(), static_cast<uint32_t>(n));
    fed = true;
  }
}

// The same, with the reads on a helper thread a few pieces ahead.
bool DigestPiecesReadAhead(int fd, runtime::Md5* md5) {
  // Four 1 MiB slots form a ring that both threads walk in the same order, so the digest takes
  // pieces in file order. `filled` counts slots read but not yet digested, and the reader never
  // runs more than four pieces ahead.
  constexpr int kSlots = 4;
  struct Slot {
    std::vector<char> bytes = std::vector<char>(kMd5Piece);
    size_t size = 0;
  } slots[kSlots];
  std::mutex lock;
  std::condition_variable changed;
  int filled = 0;      // slots read and not yet digested
  bool ended = false;  // the reader met the end or a failed read
  // The reader waits for a free slot and reads without the lock. It then publishes the piece size
  // and the count under the lock, and stops after the first read that gives end of file or an
  // error.
  std::thread reader([&] {
    for (int i = 0;; i = (i + 1) % kSlots) {
      {
        std::unique_lock<std::mutex> guard(lock);
        // Because the reader only proceeds while `filled` is below four, the slot it is about to
        // overwrite is always one the digest has finished with.
        changed.wait(guard, [&] { return filled < kSlots; });
      }
      // Reading outside the lock is what lets this read overlap the caller's digest of earlier
      // slots.
      ssize_t n = read(fd, slots[i].bytes.data(), kMd5Piece);
      {
        std::lock_guard<std::mutex> guard(lock);
        if (n > 0) {
          slots[i].size = static_cast<size_t>(n);
          ++filled;
        } else {
          // `ended` is set only after every earlier piece was counted in `filled`. The digest loop
          // therefore still drains those pieces before it stops.
          ended = true;
        }
      }
      changed.notify_all();
      if (n <= 0) return;
    }
  });
  bool fed = false;
  // Breaks only when no slot is filled and the reader has ended, so every piece read before the
  // end is digested.
  for (int i = 0;; i = (i + 1) % kSlots) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return filled > 0 || ended; });
      if (filled == 0) break;
    }
    // The digest runs outside the lock; the reader is writing some other slot meanwhile.
    md5->Update(slots[i].bytes.data(), static_cast<uint32_t>(slots[i].size));
    fed = true;
    {
      std::lock_guard<std::mutex> guard(lock);
      --filled;
    }
    // Wakes the reader if all four slots were full.
    changed.notify_all();
  }
  // The reader uses this function's locals by reference, so it must be joined before they go out
  // of scope. By this point it has already returned, after setting `ended`.
  reader.join();
  return fed;
}

// Copies text into the caller's buffer of *len bytes; *len becomes the length
// copied. 0 when it all fitted, -1 when it had to be cut.
int32_t HandOutText(const std::string& text, char* buf, int32_t* len) {
  // A non-positive size copies nothing and answers -1 with `*len` at 0. Otherwise the copied
  // length is found with strlen on the buffer, so a text holding a NUL byte also counts as cut.
  if (*len <= 0) {
    *len = 0;
    return -1;
  }
  runtime::CopyBounded(buf, static_cast<size_t>(*len), text);
  int32_t copied = static_cast<int32_t>(strlen(buf));
  bool whole = static_cast<size_t>(copied) == text.size();
  *len = copied;
  return whole ? 0 : -1;
}

// Each folder export passes its own join. Null arguments are logged under the export's name, and
// any exception from the join or the copy gives -1 with `*len` left as it was.
template <typename Join>
int32_t JoinedFolder(const char* name, Join join, const char* relative, char* abs, int32_t* len) {
  if (!relative || !abs || !len) {
    runtime::LogInvalidParameter(name);
    return -1;
  }
  try {
    return HandOutText(join(std::string(relative)), abs, len);
  } catch (...) {
    return -1;
  }
}

// The drive table's folders: destructive exports refuse them and what holds
// them.
std::vector<std::string> DriveRoots() {
  // 26 folders, one per letter A to Z, rebuilt on every call.
  std::vector<std::string> roots;
  for (char c = 'A'; c <= 'Z'; ++c) roots.push_back(platform::DriveFolder(c));
  return roots;
}

bool Protected(const std::string& sys_path) { return IsProtectedFolder(sys_path, DriveRoots()); }

}  // namespace

// Neither side is checked against the protected folders here, unlike moving, removing and
// recycling.
int CopyFolder(const std::string& from, const std::string& to) {
  int rc = CopyTree(platform::ToSystemPath(from), platform::ToSystemPath(to));
  runtime::LogShFileOperationResult(rc);
  return rc;
}

int MoveFolder(const std::string& from, const std::string& to) {
  std::string src = platform::ToSystemPath(from);
  // Only the source is checked. A protected source is refused with the access-denied code, which
  // is logged like any other result.
  int rc = Protected(src) ? static_cast<int>(kErrorAccessDenied) : MoveTree(src, platform::ToSystemPath(to));
  runtime::LogShFileOperationResult(rc);
  return rc;
}

int RemoveFolder(const std::string& dir) {
  // The text is put in backslash form and stripped of its trailing backslash before the root and
  // existence checks.
  std::string folder = runtime::StripTrailingBackslash(runtime::ToBackslashes(dir));
  // Roots are refused before anything else: "/" strips to an empty name
  // and a drive root "X:\" to "X:", whose folder may not even exist, and
  // neither may pass for a missing folder that was "removed".
  std::string sys = platform::ToSystemPath(folder.empty() && !dir.empty() ? std::string("\\") : folder);
  // An empty `dir` skips the protection check and goes straight on to the existence check.
  if (!dir.empty() && Protected(sys)) {
    runtime::LogShFileOperationResult(kErrorAccessDenied);
    return kErrorAccessDenied;
  }
  // A folder that is not there counts as removed: 0, with nothing logged.
  if (!runtime::DirExists(folder)) return 0;
  int rc = RemoveTree(sys);
  runtime::LogShFileOperationResult(rc);
  return rc;
}

// A protected path is refused without logging, unlike RemoveFolder.
int RecycleFile(const std::string& file) {
  std::string sys = platform::ToSystemPath(file);
  if (Protected(sys)) return kErrorAccessDenied;
  return MoveToTrash(sys);
}

// Only regular files open. Files of at least 16 MiB (16 << 20 bytes) use the read-ahead thread, so
// a 10 MiB file is read inline and a 20 MiB file on the helper. The digest is written even when
// the answer is false, as for an empty file.
bool FileMd5(const std::string& file, uint8_t* digest) {
  int fd = platform::OpenRegularFileForRead(platform::ToSystemPath(file).c_str());
  if (fd < 0) return false;
  runtime::Md5 md5;
  md5.Init();
  bool result = false;
  struct stat st {};
  bool large = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMd5OverlapFrom;
  try {
    result = large ? DigestPiecesReadAhead(fd, &md5) : DigestPieces(fd, &md5);
  } catch (...) {
    // The descriptor is closed before the exception goes on to the caller.
    close(fd);
    throw;
  }
  md5.Final(digest);
  close(fd);
  return result;
}

// The whole archive is read into memory first. An unreadable or zero-length file is reported as
// "nocontent", and anything not starting with the bytes 'P' 'K' as "zipformat".
int32_t UnzipFile(const std::string& file, const std::string& dir) {
  std::vector<char> bytes;
  runtime::ReadAll(file, bytes);
  if (bytes.empty()) {
    runtime::GatherLine("UnzipFail=nocontent");
    return -1;
  }
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'K') {
    runtime::GatherLine("UnzipFail=zipformat");
    return -1;
  }
  // Names marked UTF-8 pass through unchanged, and all others are converted from GBK.
  auto decode = [](std::string_view raw, bool utf8) { return utf8 ? std::string(raw) : platform::cp::GbkToUtf8(raw); };
  switch (UnzipToFolder(bytes, platform::ToSystemPath(dir), decode)) {
    case UnzipStatus::kOk:
      return 0;
    // Returns -1 without writing any gather line.
    case UnzipStatus::kOpenFailed:
      return -1;
    // An archive too big for the free space fails as a write would.
    case UnzipStatus::kNoSpace:
    case UnzipStatus::kShortWrite:
      runtime::GatherLine("UnzipFail=writen");
      return -1;
    case UnzipStatus::kBadName:
      runtime::GatherLine("UnzipFail=badname");
      return -1;
    // Falls through to the shared "exception" line below the switch.
    case UnzipStatus::kNotZip:
    case UnzipStatus::kBadData:
      break;
  }
  runtime::GatherLine("UnzipFail=exception");
  return -1;
}

// The shortcut's name is the file name of the desktop path without its last extension, so
// ".../Game.desktop" gives "Game". A path with no '/' uses the whole text as the file name, and a
// name with no '.' is kept whole.
int32_t MakeShortcut(const std::string& target, const std::string& link, const std::optional<std::string>& args,
                     const std::string& icon, const std::string& working_dir, const std::optional<std::string>& desc) {
  Shortcut s;
  std::string path = DesktopPathForLink(platform::ToSystemPath(link));
  std::string file = path.substr(path.rfind('/') + 1);
  s.name = file.substr(0, file.rfind('.'));
  s.target = platform::ToSystemPath(target, true);
  // Arguments are split only when given, so a null text leaves the shortcut's argument list at its
  // default.
  if (args) s.args = SplitArguments(platform::cp::GbkToUtf8(*args));
  if (!icon.empty()) s.icon = platform::ToSystemPath(icon, true);
  if (!working_dir.empty()) s.working_dir = platform::ToSystemPath(working_dir, true);
  if (desc) s.comment = platform::cp::GbkToUtf8(*desc);
  int err = WriteDesktopFile(path, s);
  if (err == 0) return 0;
  // The failure as a COM result built from the system error.
  return static_cast<int32_t>(0x80070000u | static_cast<uint32_t>(WindowsErrorFromErrno(err)));
}

// A file that cannot be opened answers 0 silently, while bad content is logged first. A stored
// channel of 0 looks the same as either failure.
int32_t ReadChannelValue(const std::string& file) {
  int32_t channel = 0;
  switch (ReadChannelFile(platform::ToSystemPath(file), &channel)) {
    case ChannelRead::kOk:
      return channel;
    case ChannelRead::kOpenFailed:
      return 0;
    case ChannelRead::kBadContent:
      break;
  }
  runtime::LogPrintf("!!!Failed Read %s file channel value.\n", file.c_str());
  return 0;
}

}  // namespace qm::natives

// Answers as JoinedFolder does, with the resource folder as the base.
int32_t qm_resource_folder(const char* relative, char* abs, int32_t* len) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    return qm::natives::JoinedFolder(
        "qm_resource_folder", [](const std::string& r) { return qm::runtime::GetAppFolders().ResourcePath(r); },
        relative, abs, len);
  });
}

int32_t qm_program_folder(const char* relative, char* abs, int32_t* len) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    return qm::natives::JoinedFolder(
        "qm_program_folder", [](const std::string& r) { return qm::runtime::GetAppFolders().ProgramPath(r); }, relative,
        abs, len);
  });
}

int32_t qm_cache_folder(const char* relative, char* abs, int32_t* len) {
  return qm::runtime::ExportBarrier<int32_t>(0, [&]() -> int32_t {
    return qm::natives::JoinedFolder(
        "qm_cache_folder", [](const std::string& r) { return qm::runtime::GetAppFolders().CachePath(r); }, relative,
        abs, len);
  });
}

// Returns -1 for a null text, otherwise CopyFolder's code, which CopyFolder has already logged.
int32_t qm_cpdir(const char* from, const char* to) {
  return qm::runtime::ExportBarrier<int32_t>(
      kOpUnknown,
      [&]() -> int32_t {
        if (!from || !to) {
          qm::runtime::LogInvalidParameter("qm_cpdir");
          return -1;
        }
        return qm::natives::CopyFolder(from, to);
      },
      [&] { qm::runtime::LogShFileOperationResult(kOpUnknown); });
}

int32_t qm_mvdir(const char* from, const char* to) {
  return qm::runtime::ExportBarrier<int32_t>(
      kOpUnknown,
      [&]() -> int32_t {
        if (!from || !to) {
          qm::runtime::LogInvalidParameter("qm_mvdir");
          return -1;
        }
        return qm::natives::MoveFolder(from, to);
      },
      [&] { qm::runtime::LogShFileOperationResult(kOpUnknown); });
}

int32_t qm_rmdir(const char* dir) {
  return qm::runtime::ExportBarrier<int32_t>(
      kOpUnknown,
      [&]() -> int32_t {
        if (!dir) {
          qm::runtime::LogInvalidParameter("qm_rmdir");
          return -1;
        }
        return qm::natives::RemoveFolder(dir);
      },
      [&] { qm::runtime::LogShFileOperationResult(kOpUnknown); });
}

// A null file answers -1 without the invalid-parameter log the other exports write.
int32_t qm_move_to_recycle_bin(const char* file) {
  return qm::runtime::ExportBarrier<int32_t>(kOpUnknown, [&]() -> int32_t {
    if (!file) return -1;
    return qm::natives::RecycleFile(file);
  });
}

void qm_remove_readonly(const char* file) {
  qm::runtime::ExportBarrier([&] {
    if (!file) {
      qm::runtime::LogLine("qm_remove_readonly(), file is NULL");
      return;
    }
    qm::runtime::ClearReadOnly(file);
  });
}

bool qm_md5sum(const char* file, uint8_t* md5sum) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!file || !md5sum) {
      qm::runtime::LogInvalidParameter("qm_md5sum");
      return false;
    }
    return qm::natives::FileMd5(file, md5sum);
  });
}

// Hashes up to the first NUL byte. An empty text answers false and leaves `md5sum` unwritten.
bool qm_str_md5sum(const char* str, uint8_t* md5sum) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!str || !md5sum) {
      qm::runtime::LogInvalidParameter("qm_str_md5sum");
      return false;
    }
    size_t n = strlen(str);
    if (n == 0) return false;
    qm::runtime::Md5 md5;
    md5.Init();
    md5.Update(str, static_cast<uint32_t>(n));
    md5.Final(md5sum);
    return true;
  });
}

// Hashes exactly `len` bytes, NUL bytes included, so this export can hash binary data that
// qm_str_md5sum would stop short on.
bool qm_str_md5sum2(const char* str, int32_t len, uint8_t* md5sum) {
  return qm::runtime::ExportBarrier<bool>(false, [&]() -> bool {
    if (!str || len <= 0 || !md5sum) {
      qm::runtime::LogInvalidParameter("qm_str_md5sum2");
      return false;
    }
    qm::runtime::Md5 md5;
    md5.Init();
    md5.Update(str, static_cast<uint32_t>(len));
    md5.Final(md5sum);
    return true;
  });
}

// Null arguments are reported as a gather line rather than through the invalid-parameter log.
int32_t qm_unzip(const char* file0, const char* dir0) {
  return qm::runtime::ExportBarrier<int32_t>(
      -1,
      [&]() -> int32_t {
        if (!file0 || !dir0) {
          qm::runtime::GatherLine("UnzipFail=parameter is invalid");
          return -1;
        }
        return qm::natives::UnzipFile(file0, dir0);
      },
      [] { qm::runtime::GatherLine("UnzipFail=exception"); });
}

bool qm_get_final_path(const char* symbolicLink, char* location, int32_t len) {
  return qm::runtime::ExportBarrier<bool>(
      false,
      [&]() -> bool {
        if (!symbolicLink || !location || len <= 0) {
          qm::runtime::LogInvalidParameter("qm_get_final_path");
          return false;
        }
        std::string target;
        if (!qm::natives::LinkTarget(symbolicLink, target)) return false;
        // A target longer than the buffer is cut to fit and still answers true.
        qm::runtime::CopyBounded(location, static_cast<size_t>(len), target);
        return true;
      },
      [&] {
        qm::runtime::LogPrintf("crashed on %s", symbolicLink);
        std::string text = std::string("qm_get_final_path crashed :") + symbolicLink;
        qm::scripthost::ScriptErrorQueue::Add(text, text);
      });
}

// Null required texts give -1, while the barrier's fallback is E_FAIL. Null `args` and `desc` are
// left out of the shortcut, whereas a null icon or working folder counts the same as an empty one.
int32_t qm_make_link(const char* targetExe, const char* link, const char* args, const char* icon,
                     const char* workingDir, const char* desc) {
  return qm::runtime::ExportBarrier<int32_t>(qm::natives::kComFailure, [&]() -> int32_t {
    if (!targetExe || !link) {
      qm::runtime::LogInvalidParameter("qm_make_link");
      return -1;
    }
    auto given = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    return qm::natives::MakeShortcut(targetExe, link, given(args), icon ? icon : "", workingDir ? workingDir : "",
                                     given(desc));
  });
}

int32_t qm_check_bq_vjb_file(const char* file_name) {
  return qm::runtime::ExportBarrier<int32_t>(
      0,
      [&]() -> int32_t {
        // An empty or null name answers 0 without touching the file system.
        if (!file_name || !*file_name) return 0;
        return qm::natives::ReadChannelValue(file_name);
      },
      [&] { qm::runtime::LogPrintf("!!!Failed Read %s file channel value.\n", file_name); });
}
