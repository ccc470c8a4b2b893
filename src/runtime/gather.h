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
