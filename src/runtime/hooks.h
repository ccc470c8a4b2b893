// Hooks through which higher layers reach into the runtime foundation, and
// the test seams of every subsystem's logging and folders. Every hook is
// optional and may be set, cleared and read from any thread. This is the
// bottom of the runtime: it uses no other file of it, and reaches the log
// only through the writer that the log installs when it opens.
#pragma once

#include <string>

namespace qm::runtime {

// The worker index of the calling thread for log lines; the script host
// installs ThreadSet::CurrentThreadIndex. Without one the index is -2.
void SetWorkerIndexProvider(int (*provider)());
int CurrentWorkerIndex();

// Posts a script to the gather worker; installed by the script host while its
// worker set exists, cleared (nullptr) when the set stops. Returns the
// poster's answer, false when none is installed; `had_poster` tells which.
void SetGatherPoster(bool (*poster)(const char* script));
bool HasGatherPoster();
bool PostGatherScript(const char* script, bool* had_poster = nullptr);

// Script errors raised below the script host (e.g. an export that failed
// unexpectedly); start-up installs the script host's error list. Without one
// the error is written to the log. Texts are GBK.
void SetScriptErrorHook(void (*hook)(const char* info, const char* detail));
void ReportScriptError(const char* info, const char* detail);

// The crash memo slots (0-9) that a crash report carries; start-up installs
// the crash guard's slots. Without one a memo is dropped. Texts are GBK.
void SetCrashMemoHook(void (*hook)(int index, const char* memo));
void SetCrashMemo(int index, const char* memo);

// The machine's client key, set by start-up before OpenGatherFile.
void SetClientKey(const std::string& key);
std::string GetClientKey();

// Message boxes shown by the runtime. The shell installs the real box; the
// default writes the text to the log and to stderr and returns at once.
// Texts are GBK. Returns the pressed button's id (IDOK 1 by default).
void SetMessageBoxHook(int (*hook)(const char* text_gbk, const char* title_gbk, unsigned flags));
int ShowMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags);

constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbIconStop = 0x10;  // the stop (error) icon
constexpr int kIdOk = 1;

// Size of the primary screen in pixels, for centring windows; the shell
// installs the real answer. Without one the screen is 1920 x 1080.
void SetScreenSizeProvider(void (*provider)(int* width, int* height));
void GetPrimaryScreenSize(int* width, int* height);

// Test seam: sees every narrow log line (its text as given, before the log
// writes it, also while no log file is open).
void SetLogObserverForTesting(void (*observer)(const char* line));
void ObserveLogLine(const char* line);

// The log's line writer, installed by the log when it opens; the defaults
// above write their lines through it.
void SetLogWriter(void (*writer)(const char* line));

// Test seam: replaces the resource and cache folders that the folder record
// hands out (GBK, trailing separator); an empty text goes back to the
// record's own folder.
void SetFolderOverridesForTesting(const std::string& resource_folder, const std::string& cache_folder);
std::string ResourceFolderOverride();
std::string CacheFolderOverride();

}  // namespace qm::runtime
