// Hooks through which higher layers reach into the runtime foundation. Every
// hook is optional and may be set, cleared and read from any thread.
#pragma once

#include <string>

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
