/*
 * Builds the browser host's plain texts without Qt: it adds engine switches to the browser or
 * child process command line, picks the start address, formats the load-error page with escaped
 * outside text, and builds the JSON event for dragged files. HtmlEscape serves only LoadErrorPage.
 */
#include "browser/browser_texts.h"

#include <cstdint>

#include "runtime/json.h"

namespace qm::browser {

void AddBrowserProcessSwitches(const std::string& process_type, bool gpu_disabled,
                               engine::EngineCommandLine& command_line) {
  // A non-empty process type marks a sub-process, whose command line is left as it is.
  if (!process_type.empty()) return;
  if (gpu_disabled) command_line.AppendSwitch("disable-gpu");
  command_line.AppendSwitch("no-proxy-server");
}

void AddChildProcessSwitches(bool gpu_disabled, engine::EngineCommandLine& command_line) {
  if (gpu_disabled) command_line.AppendSwitch("disable-gpu");
}

std::string StartAddress(const engine::EngineCommandLine& command_line) {
  std::string url = command_line.GetSwitchValue("url");
  // An empty value falls back to the default start page.
  return url.empty() ? std::string(kDefaultStartAddress) : url;
}

namespace {

// Replaces each of the five markup characters; e.g. a<"b" becomes a&lt;&quot;b&quot;. Other bytes,
// including multi-byte UTF-8, pass through unchanged.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

}  // namespace

std::string LoadErrorPage(const std::string& failed_url, const std::string& error_text, int error_code) {
  // The address and the error text come from outside (a page, a server); as
  // markup they could run script in the launcher's own origin.
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + HtmlEscape(failed_url) + " with error " +
         HtmlEscape(error_text) + " (" + std::to_string(error_code) + ").</h2></body></html>";
}

std::string DragEventText(const std::vector<std::string>& gbk_files) {
  std::string text = "{\"msg\": \"MSG_CB_DRAG\", \"files\": [";
  for (size_t i = 0; i < gbk_files.size(); ++i) {
    runtime::AppendJsonGbkQuoted(text, gbk_files[i]);
    // Commas go only between names: two files give ["a","b"], and none gives an empty array.
    if (i + 1 < gbk_files.size()) text += ",";
  }
  text += "]}";
  return text;
}

}  // namespace qm::browser
