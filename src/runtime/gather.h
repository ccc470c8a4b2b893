// The "gather" file in the cache folder and the native side of gather lines
// (short usage and failure records such as "crash=1"). While the script
// host's worker set exists, native lines go to the gather worker, which
// stamps, stores and sends them; before and after, they are appended to the
// file unstamped.
#pragma once

#include <cstdint>
#include <string>

namespace qm::runtime {

// Creates the lock, stores and logs the client key (runtime/hooks.h), opens
// the file for appending. Returns 0 when the lock cannot be created, else 1.
int OpenGatherFile();

// Appends `info` and a newline to the file, unstamped (nothing for a null or
// empty text or a closed file). Returns the file's running size, 0 before
// the file was opened.
int32_t AppendGatherLine(const char* info);

// Hands one finished line over (see above); a null line is skipped.
void GatherLine(const char* info);

// Closes the file (native lines written to it are dropped meanwhile) and
// opens it again for appending; nothing before OpenGatherFile.
void PauseGather();
void ResumeGather();

// The flag the quit path raises while the last gather lines are sent.
void SetGatherSending(bool sending);
bool GatherIsSending();

// Formats into 1024 bytes and hands the line over (see above).
void GatherPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Raises the sending flag and posts the quit-time gather script.
void StartQuitGather();

// Full (GBK) path of the gather file.
std::string GatherFilePath();

// The client key stored when the file was opened (the scripts' gather id).
std::string GatherClientKey();

// The script posted at a normal quit.
extern const char* const kQuitGatherScript;

}  // namespace qm::runtime
