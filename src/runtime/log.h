// The process log: "qm_%d.log" files in the folder its opener names (the
// cache folder), file 0 current and up to five older ones behind it, rotated
// once the current file passes 204800 bytes. One lock serialises every line;
// every line is flushed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::runtime {

// Creates the lock and opens log file 0 in `folder` (GBK, trailing
// separator) for appending; the files stay in that folder until the next
// call. Returns 0 when the lock cannot be created, else 1; a file that cannot
// be opened is shown in a message box and leaves the log closed.
int OpenLogFile(const std::string& folder);

// Writes one line (GBK) stamped with the time and the worker's index; a
// null line is skipped. The line is shown to the log observers first. Its
// text goes through EscapeLogText: whatever it carries, it stays one line.
void LogLine(const char* msg);

// The text of a log line as it is written: a line break, tab or other
// control byte (0x00-0x1F, 0x7F) becomes "\r", "\n", "\t" or "\xHH", so
// that text taken from outside (a request's address, a file name, a peer's
// answer) can neither end the line and forge the next ones nor put terminal
// escapes in the file. A GBK lead byte (0x81-0xFE) not followed by a trail
// byte (0x40-0x7E, 0x80-0xFE), and the byte 0xFF, become "\xHH" too: a reader
// decoding the file as GBK would otherwise join the byte after it (a line
// break among them) to it. Other bytes stay as they are, and so do the line
// breaks that end the text (they only add empty lines after it).
std::string EscapeLogText(std::string_view text);
// The same for a UTF-16 line's text: the control units only.
std::u16string EscapeLogText(std::u16string_view text);

// Writes one UTF-16 line (stored as UTF-8), cut to 4096 units with its stamp.
void LogWideLine(const char16_t* text);

// Closes the current file (lines are dropped while it is closed) and opens
// it again for appending; nothing before OpenLogFile.
void PauseLog();
void ResumeLog();

// Formats into 1024 bytes (longer texts are cut) and writes one line.
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Full (GBK) path of log file `index` in the folder of the last OpenLogFile.
std::string LogFilePath(int index);

// Called by the writers under the lock; exposed for the rotation tests.
void RotateLogFiles();

constexpr int32_t kLogRotateSize = 204800;
constexpr int kLogFilesKept = 6;

// The running byte count of the current file and whether the log is open.
int32_t LogSizeForTest();
bool LogIsOpenForTest();

// Logs "SHFileOperationA() returns %d" for a non-zero result.
void LogShFileOperationResult(int result);

}  // namespace qm::runtime
