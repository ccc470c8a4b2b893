/*
 * Turns the core's argument list into Options. A first pass takes the interactive port, then a
 * second pass reads the "-Name value" pairs and the lone -DeleteDownloadInfo flag and validates
 * each value. A final check requires Dir, HttpUrl and Torrent.
 */
#include "downloader/options.h"

#include <charconv>

#include "downloader/protocol.h"

namespace qm::downloader {
namespace {

namespace proto = protocol;

// from_chars accepts a leading '-' but not '+', blanks or trailing text; the range lo..hi is
// inclusive, and v is left unchanged on failure.
bool ParseInt(const std::string& s, int32_t lo, int32_t hi, int32_t* v) {
  int32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < lo || n > hi) return false;
  *v = n;
  return true;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
  *out = Options{};
  // The port first, so the launcher hears about any other failure.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == proto::kArgInteractivePort) ParseInt(args[i + 1], 1, 65535, &out->interactive_port);
  bool have_dir = false, have_url = false, have_torrent = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == proto::kArgDeleteDownloadInfo) {
      out->delete_download_info = true;
      continue;
    }
    // Every other word must be an option name starting with '-'; a bare "-" fails too.
    if (name.size() < 2 || name[0] != '-') {
      *error = "unexpected argument: " + name;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = "missing value for " + name;
      return false;
    }
    // The value is consumed here, so it is never read as an option name, even when it begins with
    // '-'.
    const std::string& v = args[++i];
    bool ok = true;
    if (name == proto::kArgDir) {
      // Trailing '/' and '\\' are trimmed, but one character is always kept, so "/" stays "/" and
      // "C:/g/" becomes "C:/g"; only an empty value fails.
      out->dir = v;
      while (out->dir.size() > 1 && (out->dir.back() == '/' || out->dir.back() == '\\')) out->dir.pop_back();
      ok = have_dir = !out->dir.empty();
    } else if (name == proto::kArgHttpUrl) {
      out->http_url = v;
      while (!out->http_url.empty() && out->http_url.back() == '/') out->http_url.pop_back();
      ok = have_url = out->http_url.rfind("http://", 0) == 0 || out->http_url.rfind("https://", 0) == 0;
    } else if (name == proto::kArgTorrent) {
      out->torrent = v;
      // The manifest name must be a single path component below http_url.
      ok = have_torrent = !v.empty() && v.find('/') == std::string::npos;
    } else if (name == proto::kArgMode) {
      out->mode = v;
      // Any other mode fails, though it has already been stored in out->mode.
      ok = v == proto::kModeRepair || v == proto::kModeDownload;
    } else if (name == proto::kArgHttpThread) {
      ok = ParseInt(v, 0, 64, &out->http_thread);
    } else if (name == proto::kArgUploadThread) {
      ok = ParseInt(v, 0, 1024, &out->upload_thread);
    } else if (name == proto::kArgUploadListSize) {
      ok = ParseInt(v, 0, 4096, &out->upload_list_size);
    } else if (name == proto::kArgDownloadLimit) {
      ok = ParseInt(v, 0, proto::kMaxLimit, &out->download_limit);
    } else if (name == proto::kArgUploadLimit) {
      ok = ParseInt(v, 0, proto::kMaxLimit, &out->upload_limit);
    } else if (name == proto::kArgInteractivePort) {
      ok = ParseInt(v, 1, 65535, &out->interactive_port);
    } else {
      *error = "unknown option " + name;
      return false;
    }
    if (!ok) {
      *error = "bad value for " + name + ": " + v;
      return false;
    }
  }
  // A repeated option overwrites the earlier value; only these three must appear at least once.
  if (!have_dir || !have_url || !have_torrent) {
    *error = "Dir, HttpUrl and Torrent are required";
    return false;
  }
  return true;
}

}  // namespace qm::downloader
