// The few services of the runtime foundation that the script host uses, behind
// one seam: log lines, GBK to UTF-16, the runtime hooks and the message box.
#pragma once

#include <string>
#include <string_view>

namespace qm::scripthost {

// Writes one finished log line (no formatting, no length limit).
void HostLogPlain(const char* text);
// Formats into a 1024-byte buffer and writes the line.
void HostLogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// GBK bytes to UTF-16; bad bytes become a replacement, never an error.
std::u16string HostGbkToUtf16(std::string_view gbk);
// Installs / clears the worker-index provider and the gather poster.
void HostInstallHooks(int (*index_provider)(), bool (*gather_poster)(const char* script));
void HostClearHooks();
// Shows a message box (blocking the calling thread until dismissed).
void HostMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags);

// Seeds the calling thread's random generator (qm_srand).
void HostSeedRandom();

// Test support: every line the script host logs also goes to `tap`.
void SetLogTapForTesting(void (*tap)(const char* line));

constexpr unsigned kMessageBoxIconStop = 0x10;

}  // namespace qm::scripthost
