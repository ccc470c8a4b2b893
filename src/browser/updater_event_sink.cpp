/*
 * Turns updater channel events into page event texts or launcher log and gather lines. Each sink
 * method first checks CanPostToPage, so every event is dropped while no thread set exists or
 * shutdown has begun. Version, response, report and pong events become JSON texts in UTF-16,
 * broadcast to the pages through the thread set. Log and gather text is cut to fit the 512-byte
 * line and written to the launcher's own log and gather streams. Updater text is passed through
 * GBK for quoting and converted back.
 */
#include "browser/updater_event_sink.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/codepage.h"
#include "runtime/exports_runtime.h"
#include "runtime/gather.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "scripthost/thread_set.h"

namespace qm::browser {

namespace {

constexpr size_t kLineBytes = 512;

// Widens each byte to one char16_t as it is, so it is fed only printf output of ASCII templates
// and numbers.
std::u16string Ascii(const char* s) { return std::u16string(s, s + std::strlen(s)); }

std::u16string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 bytes would be truncated by vsnprintf; the templates here, with at most
// five 11-character integers, stay under that.
std::u16string Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return Ascii(buf);
}

std::string Line(const char* head, const char* tail, const char* text) {
  std::string line = head;
  // Keeps head, text and tail within 511 bytes, one under kLineBytes; a gather line with head
  // "UpdaterGather=7[" (16 bytes) and tail "]" leaves room for 494 bytes of text.
  size_t room = kLineBytes - 1 - line.size() - std::strlen(tail);
  std::string_view t = text ? text : "";
  // Keeps the longest prefix within room that ends on a whole GBK character, so a double-byte
  // character is never split; a null text adds nothing.
  line.append(t.substr(0, runtime::GbkWholePrefix(t, room)));
  line += tail;
  return line;
}

void Broadcast(const std::u16string& text) {
  // With no thread set the text is dropped.
  if (auto* set = scripthost::g_thread_set.load(std::memory_order_acquire)) set->Broadcast(text);
}

class PageUpdaterEventSink final : public channel::UpdaterEventSink {
 public:
  void OnVersion(int32_t productId, int32_t major, int32_t minor, int32_t others, const char16_t* text) override {
    if (!CanPostToPage()) return;
    // The version text is logged in GBK before it is broadcast.
    runtime::LogPrintf("got version: %s", platform::cp::Utf16ToGbk(text ? text : u"").c_str());
    Broadcast(VersionEventText(productId, major, minor, others, text));
  }
  void OnUpdaterResponse(int32_t productId, bool success) override {
    if (!CanPostToPage()) return;
    Broadcast(UpdaterResponseEventText(productId, success));
  }
  void OnReport(int32_t productId, int32_t download, int32_t apply, int32_t miniClient, int32_t errorCode,
                const char16_t* info) override {
    if (!CanPostToPage()) return;
    Broadcast(ReportEventText(productId, download, apply, miniClient, errorCode, info));
  }
  void OnUpdaterPong(int32_t productId) override {
    if (!CanPostToPage()) return;
    Broadcast(UpdaterPongEventText(productId));
  }
  void OnClientPong(int32_t productId, int32_t index) override {
    if (!CanPostToPage()) return;
    Broadcast(ClientPongEventText(productId, index));
  }
  void OnLog(int32_t productId, const char* text) override {
    if (!CanPostToPage()) return;
    // Log lines go to the launcher's log, not to the pages.
    qm::runtime::LogLine(UpdaterLogLine(productId, text).c_str());
  }
  void OnGather(int32_t productId, const char* text) override {
    if (!CanPostToPage()) return;
    // As plain text: a percent sign of the updater's stays one.
    runtime::GatherPrintf("%s", UpdaterGatherLine(productId, text).c_str());
  }
};

}  // namespace

channel::UpdaterEventSink* GetUpdaterEventSink() {
  // A function-local static is set up once even if first calls race, and never deleted, so the
  // channel thread can use it until exit.
  static PageUpdaterEventSink* sink = new PageUpdaterEventSink;
  return sink;
}

bool CanPostToPage() {
  return scripthost::g_thread_set.load(std::memory_order_acquire) != nullptr &&
         !scripthost::g_shutting_down.load(std::memory_order_acquire);
}

std::u16string JsonQuoteWide(const char16_t* text) {
  std::string quoted;
  // Round trip through GBK: characters GBK lacks become '?', and the quoted text is widened back
  // for the page.
  runtime::AppendJsonGbkQuoted(quoted, platform::cp::Utf16ToGbk(text ? text : u""));
  return platform::cp::GbkToUtf16(quoted);
}

std::u16string VersionEventText(int32_t product_id, int32_t major, int32_t minor, int32_t others,
                                const char16_t* text) {
  return Format(
             "{\"msg\" : \"MSG_CB_VERSION\", \"productId\" : %d, \"major\" : %d, \"minior\": %d, \"others\": %d, "
             "\"str\": ",
             product_id, major, minor, others) +
         JsonQuoteWide(text) + u"}";
}

std::u16string UpdaterResponseEventText(int32_t product_id, bool success) {
  // success is written as a bare JSON true or false, not as a string.
  return Format("{\"msg\" : \"MSG_CB_UPDATER_RESPONSE\", \"productId\": %d, \"success\": %s}", product_id,
                success ? "true" : "false");
}

std::u16string ReportEventText(int32_t product_id, int32_t download, int32_t apply, int32_t mini_client,
                               int32_t error_code, const char16_t* info) {
  return Format(
             "{\"msg\" : \"MSG_CB_REPORT\", \"productId\": %d, \"download\": %d, \"apply\": %d, "
             "\"miniClient\": %d, \"errorCode\": %d, \"info\": ",
             product_id, download, apply, mini_client, error_code) +
         JsonQuoteWide(info) + u"}";
}

std::u16string UpdaterPongEventText(int32_t product_id) {
  return Format("{\"msg\" : \"MSG_CB_UPDATER_PONG\", \"productId\": %d}", product_id);
}

// ClientPongEventText(3, 2) gives {"msg" : "MSG_CB_CLIENT_PONG", "productId": 3, "index": 2}.
std::u16string ClientPongEventText(int32_t product_id, int32_t index) {
  return Format("{\"msg\" : \"MSG_CB_CLIENT_PONG\", \"productId\": %d, \"index\": %d}", product_id, index);
}

std::string UpdaterLogLine(int32_t product_id, const char* text) {
  char head[32];
  // "[product=" plus an int32 of at most 11 characters and "]" takes at most 22 bytes with the
  // terminator, within the 32-byte buffer.
  std::snprintf(head, sizeof head, "[product=%d]", product_id);
  return Line(head, "", text);
}

std::string UpdaterGatherLine(int32_t product_id, const char* text) {
  char head[40];
  // At most 27 bytes with the terminator, within the 40-byte buffer.
  std::snprintf(head, sizeof head, "UpdaterGather=%d[", product_id);
  return Line(head, "]", text);
}

}  // namespace qm::browser
