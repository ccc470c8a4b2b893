/*
 * Writes timestamped lines to qm_0.log in the folder OpenLogFile stores, and rotates the numbered
 * files once the running byte count passes kLogRotateSize. A narrow line is first escaped, so its
 * control bytes and stray GBK lead bytes cannot break it or forge further lines, then handed to
 * the test observer, and only then written under one recursive lock that also guards the file,
 * size and folder. The lock must be recursive because LogLine, holding it, reaches RotateLogFiles
 * and LogFilePath, which take it again. Until OpenLogFile has run, narrow lines reach only the
 * observer. Wide lines are converted to UTF-8 and cut to 4096 units.
 */
#include "runtime/log.h"

#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "runtime/export_guard.h"
#include "runtime/files.h"
#include "runtime/hooks.h"

namespace qm::runtime {

namespace {

FILE* g_log_file = nullptr;  // guarded by LogLock()
// Bytes counted as written since open, starting from the size the file already had.
int32_t g_log_size = 0;      // guarded by LogLock()
std::string g_log_folder;    // guarded by LogLock()
std::atomic<bool> g_log_lock_created{false};
const char* const kLogNameFormat = "qm_%d.log";

std::recursive_mutex& LogLock() {
  static std::recursive_mutex lock;
  return lock;
}

void AddCount(long n) {
  // Negative returns from failed writes are ignored rather than subtracted.
  if (n > 0) g_log_size += static_cast<int32_t>(n);
}

void RotateIfNeeded() {
  // Called with the lock held; the line that crosses the limit stays in the old file.
  if (g_log_size > kLogRotateSize) RotateLogFiles();
}

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsControl(unsigned c) { return c < 0x20 || c == 0x7F; }

// The escape of one control byte or unit ("\n", "\x1b"), appended.
template <typename Text>
void AppendEscape(Text* out, unsigned c) {
  out->push_back('\\');
  switch (c) {
    case '\n':
      out->push_back('n');
      return;
    case '\r':
      out->push_back('r');
      return;
    case '\t':
      out->push_back('t');
      return;
    default:
      out->push_back('x');
      out->push_back(kHexDigits[(c >> 4) & 15]);
      out->push_back(kHexDigits[c & 15]);
  }
}

bool IsGbkLead(unsigned c) { return c >= 0x81 && c <= 0xFE; }
// Trail bytes are 0x40-0xFE except 0x7F.
bool IsGbkTrail(unsigned c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Line breaks that end a text stay: they add empty lines after it (some of
// the system's own lines end so), never a line of the text's choosing.
template <typename Char>
size_t TextBeforeFinalBreaks(std::basic_string_view<Char> text) {
  // Example: "a\n\n" keeps a body of 1 byte, and its two breaks are appended unescaped afterwards.
  size_t n = text.size();
  while (n > 0 && text[n - 1] == Char('\n')) --n;
  return n;
}

}  // namespace

std::string EscapeLogText(std::string_view whole) {
  const size_t body = TextBeforeFinalBreaks(whole);
  const std::string_view text = whole.substr(0, body);
  std::string out;
  out.reserve(whole.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsGbkLead(c)) {
      // A lead byte with no valid trail, such as a lone 0x81 at the end, becomes \x81 instead of
      // swallowing the next byte.
      if (i + 1 < text.size() && IsGbkTrail(static_cast<unsigned char>(text[i + 1]))) {
        out.append(text.substr(i, 2));
        ++i;
      } else {
        AppendEscape(&out, c);
      }
    } else if (IsControl(c) || c == 0xFF) {
      // 0xFF is neither a lead nor printable, so it is escaped as \xff.
      AppendEscape(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.append(whole.substr(body));
  return out;
}

std::u16string EscapeLogText(std::u16string_view whole) {
  const size_t body = TextBeforeFinalBreaks(whole);
  std::u16string out;
  out.reserve(whole.size());
  // Only control units are escaped; surrogates pass as they are.
  for (char16_t c : whole.substr(0, body)) {
    if (IsControl(c))
      AppendEscape(&out, c);
    else
      out.push_back(c);
  }
  out.append(whole.substr(body));
  return out;
}

std::string LogFilePath(int index) {
  char name[64];
  std::snprintf(name, sizeof name, kLogNameFormat, index);
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  // Folder and name are joined without a separator, so the stored folder must end in one.
  return g_log_folder + name;
}

int OpenLogFile(const std::string& folder) {
  bool opened;
  {
    // The lock is a static object; creating it cannot fail here.
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    g_log_folder = folder;
    g_log_lock_created.store(true);
    if (g_log_file) {
      std::fclose(g_log_file);
      g_log_file = nullptr;
    }
    // Appending keeps earlier lines, and the size read below counts them towards rotation.
    g_log_file = OpenPrivateFileRetry(LogFilePath(0), "a+");
    opened = g_log_file != nullptr;
    if (opened) {
      std::fseek(g_log_file, 0, SEEK_END);
      long pos = std::ftell(g_log_file);
      g_log_size = pos > 0 ? static_cast<int32_t>(pos) : 0;
    }
  }
  // The hooks' own defaults write through the log from now on.
  SetLogWriter(&LogLine);
  // Shown without the lock: the box waits for the user.
  if (!opened) ShowMessageBox(platform::cp::Utf8ToGbk("日志文件打开失败").c_str(), "error", kMbIconStop);
  return 1;
}

void RotateLogFiles() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (g_log_file) {
    std::fclose(g_log_file);
    g_log_file = nullptr;
  }
  // Working downward, each file is moved on before its slot is refilled from below.
  for (int i = kLogFilesKept - 1; i >= 1; --i) MoveFileRetry(LogFilePath(i - 1), LogFilePath(i));
  // "w" starts the new first file empty, matching the size reset.
  g_log_file = OpenPrivateFileRetry(LogFilePath(0), "w");
  g_log_size = 0;
}

}  // namespace qm::runtime

namespace qm::runtime {

void LogLine(const char* raw) {
  if (!raw) return;
  // Escaped first, so the observer sees the escaped text.
  const std::string text = EscapeLogText(raw);
  const char* msg = text.c_str();
  ObserveLogLine(msg);
  // Before OpenLogFile this is the only effect of a line.
  if (!g_log_lock_created.load()) return;
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (!g_log_file) return;
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  AddCount(std::fprintf(g_log_file, "%s [%d]:", stamp, CurrentWorkerIndex()));
  AddCount(static_cast<long>(std::fwrite(text.data(), 1, text.size(), g_log_file)));
  AddCount(std::fputs("\n", g_log_file) >= 0 ? 1 : 0);
  // RotateLogFiles can leave the file closed if reopening fails, hence the check before flushing.
  RotateIfNeeded();
  if (g_log_file) std::fflush(g_log_file);
}

}  // namespace qm::runtime

namespace qm::runtime {

void LogPrintf(const char* fmt, ...) {
  if (!fmt) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  LogLine(buf);
}

}  // namespace qm::runtime

namespace qm::runtime {

void LogWideLine(const char16_t* raw) {
  // Wide lines are not passed to the observer.
  if (!raw || !g_log_lock_created.load()) return;
  const std::u16string escaped = EscapeLogText(std::u16string_view(raw));
  const char16_t* text = escaped.c_str();
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (!g_log_file) return;
  time_t now = time(nullptr);
  struct tm t;
  if (!localtime_r(&now, &t)) return;
  char stamp[64];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec);
  if (n <= 0) return;
  char head[96];
  std::snprintf(head, sizeof head, "%s [%d]: ", stamp, CurrentWorkerIndex());
  // The line must fit 4096 UTF-16 units with its terminator; longer text
  // is cut (never inside a surrogate pair).
  std::u16string line(head, head + std::strlen(head));
  // Example: a head of 26 units leaves 4068 units for the text.
  size_t room = 4096 - 1 - 1 - line.size();  // terminator and newline
  size_t len = 0;
  while (text[len] && len <= room) ++len;  // one past the room tells a longer text
  line.append(text, qm::platform::cp::Utf16CutLength(std::u16string_view(text, len), room));
  line.push_back(u'\n');
  std::string utf8 = qm::platform::cp::Utf16ToUtf8(line);
  if (utf8.empty()) return;
  size_t written = std::fwrite(utf8.data(), 1, utf8.size(), g_log_file);
  if (written == utf8.size()) g_log_size += static_cast<int32_t>(written);
  if (std::fputs("\n", g_log_file) < 0) return;
  g_log_size += 2;
  RotateIfNeeded();
  if (g_log_file) std::fflush(g_log_file);
}

}  // namespace qm::runtime

namespace qm::runtime {

void PauseLog() {
  // While paused, lines are dropped and the size is kept; ResumeLog reopens for appending without
  // reading the size again.
  if (!g_log_lock_created.load()) return;
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (g_log_file) {
    std::fclose(g_log_file);
    g_log_file = nullptr;
  }
}

void ResumeLog() {
  if (!g_log_lock_created.load()) return;
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  if (!g_log_file) g_log_file = OpenPrivateFileRetry(LogFilePath(0), "a+");
}

}  // namespace qm::runtime

namespace qm::runtime {

int32_t LogSizeForTest() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return g_log_size;
}

bool LogIsOpenForTest() {
  std::lock_guard<std::recursive_mutex> lock(LogLock());
  return g_log_file != nullptr;
}

void LogShFileOperationResult(int result) {
  // Zero means success and logs nothing.
  if (result == 0) return;
  char buf[64];
  std::snprintf(buf, sizeof buf, "SHFileOperationA() returns %d", result);
  LogLine(buf);
}

void LogInvalidParameter(const char* export_name) {
  std::string line = std::string(export_name) + " parameter is invalid";
  LogLine(line.c_str());
}

// Must be called inside a catch handler: the bare throw rethrows the exception being handled, and
// with none active it would call std::terminate. Example: "bool qm_x(const char*, int)" is logged
// as "qm_x failed: " followed by the exception's text.
void LogExportFailure(const char* function) noexcept {
  try {
    // "bool qm_x(const char*, ...)" or "qm_x": the name before the list.
    std::string_view name = function ? function : "";
    name = name.substr(0, name.find('('));
    const size_t start = name.find_last_of(" *&:");
    if (start != std::string_view::npos) name.remove_prefix(start + 1);
    std::string error;
    try {
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "an exception of unknown type";
    }
    const std::string line = std::string(name) + " failed: " + error;
    LogLine(line.c_str());
  } catch (...) {
  }
}

}  // namespace qm::runtime
