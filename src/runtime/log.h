// The process log: "qm_%d.log" files in the folder its opener names (the
// cache folder), file 0 current and up to five older ones behind it, rotated
// once the current file passes 204800 bytes. One lock serialises every line;
// every line is flushed.
#pragma once

#include <cstdint>
#include <string>

namespace qm::runtime {

// Creates the lock and opens log file 0 in `folder` (GBK, trailing
// separator) for appending; the files stay in that folder until the next
// call. Returns 0 when the lock cannot be created, else 1; a file that cannot
// be opened is shown in a message box and leaves the log closed.
int OpenLogFile(const std::string& folder);

// Writes one line (GBK) stamped with the time and the worker's index; a
// null line is skipped. The line is shown to the log observers first.
void LogLine(const char* msg);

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
