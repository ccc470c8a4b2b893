/*
 * Opens, reads, moves and writes files for the native layer, converting each GBK Windows-shaped
 * path with ToSystemPath before any system call. OpenOnce and MoveOnce make a single attempt;
 * OpenFileRetry and MoveFileRetry clear the read-only attribute on the paths involved and try
 * exactly once more. CreateShellLink builds a desktop entry text through EntryValue and ExecQuoted
 * and writes it with OpenFileRetry.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/readonly.h"
#include "platform/regular_file.h"
#include "runtime/hooks.h"

namespace qm::runtime {

namespace {

// Any of 'w', 'a' or '+' counts as writing, so "r+" is refused on a read-only path while "rb" is
// not.
bool ModeWrites(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

FILE* OpenOnce(const std::string& sys_path, const char* mode, mode_t create_mode) {
  // The read-only attribute refuses writers, the superuser's too.
  if (ModeWrites(mode) && platform::IsReadOnlySystemPath(sys_path.c_str())) {
    errno = EACCES;
    return nullptr;
  }
  // Only regular files: a FIFO or a device in the way fails at once instead
  // of blocking the caller.
  return platform::FopenRegularFile(sys_path.c_str(), mode, create_mode);
}

bool MoveOnce(const std::string& from, const std::string& to) {
  struct stat st;
  // A missing source fails before the read-only check; lstat does not follow a link, so a dangling
  // link can still be renamed.
  if (::lstat(from.c_str(), &st) != 0) return false;
  if (platform::IsReadOnlySystemPath(to.c_str())) {
    errno = EACCES;
    return false;
  }
  if (::rename(from.c_str(), to.c_str()) == 0) {
    // The renamed target is opened and fsynced so the new name reaches the disk; failing to open
    // it is ignored and the move still counts.
    int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);  // write-through
      ::close(fd);
    }
    return true;
  }
  // Only a cross-device rename (EXDEV) falls back to copying; any other rename error ends this
  // attempt.
  if (errno != EXDEV) return false;
  std::error_code ec;
  // Copies recursively over an existing target, then deletes the source; a failed delete reports
  // false although the target is already written.
  std::filesystem::copy(
      from, to, std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive, ec);
  if (ec) return false;
  std::filesystem::remove_all(from, ec);
  return !ec;
}

template <typename Vec>
void ReadAllInto(const std::string& path, Vec& out) {
  std::string sys = platform::ToSystemPath(path);
  FILE* f = platform::FopenRegularFile(sys.c_str(), "rb");
  if (!f) return;
  std::fseek(f, 0, SEEK_END);
  long end = std::ftell(f);
  // ftell's -1 on failure and an empty file both give 0, as does a size that turns negative when
  // narrowed to 32 bits.
  int32_t len = end > 0 ? static_cast<int32_t>(end) : 0;
  if (len < 0) len = 0;
  out.resize(static_cast<size_t>(len));
  std::fseek(f, 0, SEEK_SET);
  size_t got = len > 0 ? std::fread(out.data(), 1, static_cast<size_t>(len), f) : 0;
  // After a short read the vector keeps its full size, so its tail past got is not filled from the
  // file.
  if (got < static_cast<size_t>(len)) {
    ShowMessageBox(platform::cp::Utf8ToGbk("ReadAll()错误").c_str(), "error", kMbIconStop);
  }
  std::fclose(f);
}

}  // namespace

void ReadAll(const std::string& path, std::vector<uint8_t>& out) { ReadAllInto(path, out); }
void ReadAll(const std::string& path, std::vector<char>& out) { ReadAllInto(path, out); }

FILE* OpenFileRetry(const std::string& path, const char* mode, unsigned create_mode) {
  if (!mode) return nullptr;
  std::string sys = platform::ToSystemPath(path);
  FILE* f = OpenOnce(sys, mode, static_cast<mode_t>(create_mode));
  if (f) return f;
  // Any first failure, whatever its cause, clears the read-only attribute before the single retry.
  platform::SetReadOnlySystemPath(sys.c_str(), false);
  return OpenOnce(sys, mode, static_cast<mode_t>(create_mode));
}

FILE* OpenPrivateFileRetry(const std::string& path, const char* mode) {
  FILE* f = OpenFileRetry(path, mode, 0600);
  // create_mode applies only when the file is created, so an existing file with wider permissions
  // is narrowed here.
  if (f) ::fchmod(fileno(f), 0600);
  return f;
}

bool MoveFileRetry(const std::string& from, const std::string& to) {
  std::string a = platform::ToSystemPath(from);
  std::string b = platform::ToSystemPath(to);
  if (MoveOnce(a, b)) return true;
  platform::SetReadOnlySystemPath(a.c_str(), false);
  platform::SetReadOnlySystemPath(b.c_str(), false);
  return MoveOnce(a, b);
}

bool ClearReadOnly(const std::string& path) { return platform::SetReadOnlyPath(path, false); }

namespace {

std::string SystemPathOf(const char16_t* wide) { return platform::ToSystemPath(platform::cp::Utf16ToGbk(wide)); }

// One line of a desktop entry value: line breaks would start new keys.
std::string EntryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The target as one quoted argument of an Exec line.
std::string ExecQuoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

}  // namespace

int32_t CreateShellLink(const char16_t* target, const char16_t* link_file, const char16_t* arguments,
                        const char16_t* icon, const char16_t* working_folder, const char16_t* description) {
  try {
    if (!target || !link_file) return kShellLinkInvalidArg;
    std::string link = SystemPathOf(link_file);
    // Name is the link's last component without its extension: ".../Game.desktop" gives "Game"; a
    // leading dot, as in ".desktop", is kept.
    std::string name = link.substr(link.rfind('/') == std::string::npos ? 0 : link.rfind('/') + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    std::string exec = ExecQuoted(SystemPathOf(target));
    if (arguments && *arguments) {
      exec += ' ';
      exec += platform::cp::Utf16ToUtf8(arguments);
    }
    std::string text =
        "[Desktop Entry]\nType=Application\nName=" + EntryValue(name) + "\nExec=" + EntryValue(exec) + "\n";
    if (description) text += "Comment=" + EntryValue(platform::cp::Utf16ToUtf8(description)) + "\n";
    if (icon) text += "Icon=" + EntryValue(SystemPathOf(icon)) + "\n";
    if (working_folder) text += "Path=" + EntryValue(SystemPathOf(working_folder)) + "\n";
    FILE* f = OpenFileRetry(platform::FromSystemPath(link), "wb");
    if (!f) return kShellLinkFailed;
    // A short write and a failed close both count as failure; fclose runs either way.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return kShellLinkFailed;
    ::chmod(link.c_str(), 0755);  // desktops start only entries marked executable
    return 0;
  } catch (...) {
    return kShellLinkFailed;
  }
}

}  // namespace qm::runtime
