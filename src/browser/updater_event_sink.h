// The launcher's one updater event sink: versions, updater responses,
// progress reports and pongs from the game's programs become page events
// (through the script host's listening query); their log and gather lines go
// into the launcher's own log and gather stream. Everything runs on the
// channel thread and is dropped while no script host runs.
#pragma once

#include <cstdint>
#include <string>

#include "channel/event_sink.h"

namespace qm::browser {

// The process-wide sink, made on the first call and never destroyed.
channel::UpdaterEventSink* GetUpdaterEventSink();

// True while the script host exists and no quit has begun.
bool CanPostToPage();

// The text as a JSON string literal, quotes included. The text passes through
// GBK first, so characters GBK cannot hold become '?', and is quoted by the
// launcher's JSON writer (runtime/json.h), which never splits a double-byte
// character: control characters become \u00xx.
std::u16string JsonQuoteWide(const char16_t* text);

// The page event texts, exactly as the pages receive them.
std::u16string VersionEventText(int32_t product_id, int32_t major, int32_t minor, int32_t others, const char16_t* text);
std::u16string UpdaterResponseEventText(int32_t product_id, bool success);
std::u16string ReportEventText(int32_t product_id, int32_t download, int32_t apply, int32_t mini_client,
                               int32_t error_code, const char16_t* info);
std::u16string UpdaterPongEventText(int32_t product_id);
std::u16string ClientPongEventText(int32_t product_id, int32_t index);

// "[product=%d]%s" and "UpdaterGather=%d[%s]" within 512 bytes: a text too
// long for the line is cut at a whole GBK character (gather lines keep their
// closing bracket).
std::string UpdaterLogLine(int32_t product_id, const char* text);
std::string UpdaterGatherLine(int32_t product_id, const char* text);

}  // namespace qm::browser
