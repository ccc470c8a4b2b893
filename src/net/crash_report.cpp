/*
 * Collects crash-report archives from a game folder, uploads their dumps and reports the outcome.
 * AnalyzeDumpText lists the matching zip names in artist/res and takes the last three in text
 * order. From each it extracts crashdump.dmp into a numbered temporary dump, uploads it as a
 * multipart form, and deletes it. It then downloads an advice file and counts, per advice section,
 * how many service replies contain one of its keywords. The replies plus those counts are posted
 * as one JSON log line. Reply caps every response body, and DumpSource pins the uploaded bytes to
 * the dump's size at open time.
 */
#include "net/crash_report.h"

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "archive/zip_reader.h"
#include "net/exports_crash.h"
#include "net/exports_net.h"
#include "net/routing.h"
#include "net/transfer.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/regular_file.h"
#include "runtime/export_guard.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace qm::net {
namespace {

constexpr size_t kReplyLimit = 1 << 20;   // a dump service reply
constexpr size_t kAdviceLimit = 4 << 20;  // the advice file read
constexpr int kMaxArchives = 3;

std::string AccessToken() { return runtime::GetSetting("DumpAccessToken", kDefaultDumpAccessToken, 260); }

// A launcher path (UTF-16) as a system path; empty when GBK cannot hold it.
std::string SystemPath(const std::u16string& path, bool game_folder = false) {
  // Callers treat the empty result as no file: UploadDump sends nothing, and MatchDumpAdvice
  // neither deletes nor reads.
  bool lossy = false;
  std::string gbk = platform::cp::Utf16ToGbk(path, '?', &lossy);
  if (lossy) return {};
  return platform::ToSystemPath(gbk, game_folder);
}

struct Reply {
  std::string body;
  bool overflow = false;
};

size_t AppendReply(char* data, size_t size, size_t count, void* target) {
  auto* reply = static_cast<Reply*>(target);
  size_t n = size * count;
  // Returning fewer bytes than given makes curl abort with a write error. With 1,048,000 bytes
  // kept, a 1,000-byte chunk passes 1,048,576 and ends the transfer.
  if (reply->body.size() + n > kReplyLimit) {
    reply->overflow = true;
    return 0;  // ends the transfer
  }
  reply->body.append(data, n);
  return n;
}

// The dump as the form's file part: read from its open file, no further
// than the size it had when the upload began.
struct DumpSource {
  int fd = -1;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  DumpSource() = default;
  DumpSource(const DumpSource&) = delete;
  DumpSource& operator=(const DumpSource&) = delete;
  ~DumpSource() {
    if (fd >= 0) close(fd);
  }
};

size_t ReadDump(char* buffer, size_t size, size_t count, void* arg) {
  auto* s = static_cast<DumpSource*>(arg);
  // Never reads past the size fixed at open: with size 100 and offset 90, a 64-byte request reads
  // 10. pread leaves the file position alone, so SeekDump only has to move offset.
  size_t want = std::min<curl_off_t>(static_cast<curl_off_t>(size * count), s->size - s->offset);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = pread(s->fd, buffer, want, s->offset);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return CURL_READFUNC_ABORT;  // the file shrank: the form would lie about its length
  s->offset += n;
  return static_cast<size_t>(n);
}

// Lets curl rewind the part, for example to resend the form; only absolute positions inside the
// file are accepted.
int SeekDump(void* arg, curl_off_t offset, int origin) {
  auto* s = static_cast<DumpSource*>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > s->size) return CURL_SEEKFUNC_FAIL;
  s->offset = offset;
  return CURL_SEEKFUNC_OK;
}

void LowerAscii(std::u16string& text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
}

std::string LocalTimeText() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

}  // namespace

std::string DumpUploadUrl() { return "https://" + ServiceHost("dump") + "/apiV1/dump/upload"; }
std::string DumpAdviceUrl() { return "https://" + ServiceHost("build") + "/patch/clienti/DumpAdvice.txt"; }
std::string ClientLogUrl() { return "https://" + ServiceHost("clientlog") + "/9997/post_data"; }

// The whole name must be the fixed prefix, a run of digits, an underscore, five two-digit groups
// joined by '-', then ".zip".
bool IsCrashReportZipName(const std::u16string& name) {
  static const std::regex pattern(R"(QuorvRunnerNG_\d+_\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.zip)");
  // Narrowing keeps only each unit's low byte, so a non-ASCII unit could pass as an ASCII one;
  // such names are refused first.
  for (char16_t c : name)
    if (c > 0x7f) return false;  // the pattern is ASCII only
  std::string ascii(name.begin(), name.end());
  return std::regex_match(ascii, pattern);
}

bool ExtractCrashDump(const std::u16string& zip_path, const std::u16string& dump_path) {
  archive::ZipHandle zip = archive::OpenZip(zip_path.c_str(), nullptr);
  if (!zip) return false;
  bool ok = false;
  archive::ZipEntry entry{};
  if (archive::GetZipEntry(zip, -1, &entry) == archive::kZipOk) {
    // Index -1 fills entry.index with the entry count, which bounds the scan; entries that cannot
    // be read are skipped.
    int32_t count = entry.index;
    for (int32_t i = 0; i < count; ++i) {
      if (archive::GetZipEntry(zip, i, &entry) != archive::kZipOk) continue;
      if (std::u16string(entry.name) == u"crashdump.dmp") {
        // The reader never writes more than the size the archive states.
        if (entry.uncompressed_size < 0 || entry.uncompressed_size > kDumpLimit) {
          runtime::LogPrintf("crash dump of %s skipped: it unpacks to %d bytes, more than %lld",
                             platform::cp::Utf16ToGbk(zip_path).c_str(), entry.uncompressed_size,
                             static_cast<long long>(kDumpLimit));
          break;
        }
        ok = archive::UnzipEntryToFile(zip, i, dump_path.c_str()) == archive::kZipOk;
        break;
      }
    }
  }
  archive::CloseZipReader(zip);
  return ok;
}

// Returns 0 and sets reply on HTTP 200. Returns -1 when the dump cannot be opened, exceeds
// kDumpLimit, or the transfer fails or overflows; -2 without a status; -3 for another status; -4
// without a curl handle. On failure reply is left untouched.
int32_t UploadDump(const std::u16string& dump_path, std::u16string& reply) {
  std::u16string path = dump_path;
  std::replace(path.begin(), path.end(), u'/', u'\\');
  size_t slash = path.rfind(u'\\');
  // "logs\crashdump0.dmp" is sent as "crashdump0.dmp", while a name with no separator is sent as
  // "001.dmp".
  std::u16string remote = slash == std::u16string::npos ? u"001.dmp" : path.substr(slash + 1);
  std::string sys_path = SystemPath(dump_path);
  // A dump that cannot be read is not sent (the form would go out empty),
  // nor one beyond the bound. What is sent is read from the file opened
  // here, up to the size it had now.
  DumpSource source;
  source.fd = sys_path.empty() ? -1 : platform::OpenRegularFileForRead(sys_path.c_str());
  struct stat st {};
  // The size comes from the open descriptor, so it describes the very file that will be read.
  if (source.fd >= 0 && fstat(source.fd, &st) == 0) {
    source.size = st.st_size;
    if (source.size > kDumpLimit) {
      runtime::LogPrintf("crash dump not uploaded: %lld bytes, more than %lld", static_cast<long long>(source.size),
                         static_cast<long long>(kDumpLimit));
      return -1;
    }
  } else {
    return -1;
  }

  // Declared after source, so it is destroyed before source closes the dump's descriptor.
  Transfer t;
  CURL* h = t.handle;
  if (!h) return -4;
  std::string url = DumpUploadUrl();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  t.headers = curl_slist_append(nullptr, "Content-Type: multipart/form-data");
  t.headers = curl_slist_append(t.headers, "Brindle-Authorize-Type: token");
  t.headers = curl_slist_append(t.headers, ("Brindle-Access-Token: " + AccessToken()).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  t.form = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(t.form);
  curl_mime_name(part, "file");
  // The part's declared length is the size fixed above; reads and rewinds both go through source.
  curl_mime_data_cb(part, source.size, &ReadDump, &SeekDump, nullptr, &source);
  curl_mime_filename(part, platform::cp::Utf16ToGbk(remote).c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, t.form);
  Reply body;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  int32_t result = 0;
  long status = 0;
  if (curl_easy_perform(h) != CURLE_OK || body.overflow) {
    result = -1;
  } else if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    result = -2;
  } else if (status != 200) {
    result = -3;
  } else {
    reply = platform::cp::Utf8ToUtf16(body.body);
  }
  return result;
}

// A '[' line's title is the text after its first ']', so "[1]Drivers" opens section "Drivers". The
// non-empty lines that follow are its keywords, lowercased. An empty line or a '[' line without
// ']' ends the section, and lines outside any section are ignored.
DumpAdviceSections ParseDumpAdvice(const std::string& utf8) {
  DumpAdviceSections sections;
  std::vector<std::u16string>* current = nullptr;
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = utf8.find('\n', start);
    if (end == std::string::npos) end = utf8.size();
    std::string line = utf8.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode line ends
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      current = &sections[platform::cp::Utf8ToUtf16(line.substr(close + 1))];
      current->clear();  // a later section of the same title replaces the earlier
      continue;
    }
    if (line.empty()) {
      current = nullptr;
      continue;
    }
    if (current) {
      std::u16string keyword = platform::cp::Utf8ToUtf16(line);
      LowerAscii(keyword);
      current->push_back(std::move(keyword));
    }
  }
  return sections;
}

std::u16string CountDumpAdvice(const std::vector<std::u16string>& replies, const DumpAdviceSections& sections) {
  std::vector<std::pair<std::u16string, int>> counts;  // title order
  // Built in the sections' iteration order, so counts[i] pairs with the i-th section in the loop
  // below.
  for (const auto& [title, keywords] : sections) counts.emplace_back(title, 0);
  for (std::u16string reply : replies) {
    LowerAscii(reply);
    size_t i = 0;
    for (const auto& [title, keywords] : sections) {
      for (const std::u16string& k : keywords) {
        // A reply adds at most one to a section, however many of its keywords it contains.
        if (reply.find(k) != std::u16string::npos) {
          ++counts[i].second;
          break;
        }
      }
      ++i;
    }
  }
  // Stable, so equal counts keep section order. With A matched twice and B once the text is
  // "A(2)\nB(1)\n"; unmatched sections are left out.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::u16string out;
  for (const auto& [title, count] : counts) {
    if (count == 0) continue;
    std::string n = std::to_string(count);
    out += title + u"(" + std::u16string(n.begin(), n.end()) + u")\n";
  }
  return out;
}

std::u16string MatchDumpAdvice(const std::vector<std::u16string>& replies, const std::u16string& folder) {
  std::u16string file = folder + u"\\DumpAdvice.txt";
  std::string gbk_file = platform::cp::Utf16ToGbk(file);
  std::string sys_file = SystemPath(file);
  // Only what this call downloaded is read: a file left by an earlier run
  // goes first.
  if (!sys_file.empty()) unlink(sys_file.c_str());
  std::string url = DumpAdviceUrl();
  // Its result is not checked; whatever the path holds afterwards is read.
  DownloadFile(url, gbk_file, nullptr, 3);

  std::string text;
  if (!sys_file.empty()) {
    if (FILE* f = platform::FopenRegularFile(sys_file.c_str(), "rb")) {
      char buf[16384];
      size_t n;
      while (text.size() < kAdviceLimit && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    unlink(sys_file.c_str());
  }
  // The limit is checked before each 16 KiB read, so text can pass it by up to one buffer. From
  // 4,194,300 bytes, one more read gives 4,210,684, which is trimmed to 4,194,304.
  if (text.size() > kAdviceLimit) text.resize(kAdviceLimit);
  return CountDumpAdvice(replies, ParseDumpAdvice(text));
}

std::string ReportLogBody(const std::string& gbk_text) {
  std::string line = "[";
  line += LocalTimeText();
  line += "] gas_0[0]: [0]INFO|PLAYER|[900066]info:";
  line += platform::cp::GbkToUtf8(gbk_text);
  try {
    nlohmann::json body = {{"log", line}};
    // The strict handler throws on invalid UTF-8; the empty string returned then makes
    // PostReportLogLine give up without sending.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

bool PostReportLogLine(const std::string& gbk_text, int32_t timeout_seconds) {
  Transfer t;
  CURL* h = t.handle;
  if (!h) return false;
  std::string body = ReportLogBody(gbk_text);
  if (body.empty()) return false;
  t.headers = curl_slist_append(nullptr, "accept: application/json");
  t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  std::string url = ClientLogUrl();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
  Reply ignored;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
  // Success needs a completed transfer and HTTP 200. The reply body is discarded, but AppendReply
  // still caps it.
  long status = 0;
  bool ok = curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200;
  return ok;
}

std::string AnalyzeDumpText(const std::string& gbk_root_dir) {
  // The working folder as it is on disk (game folders match names without
  // ASCII case), back in the launcher's shape.
  std::string sys_folder = platform::ToSystemPath(gbk_root_dir + "artist/res", true);
  std::u16string folder = platform::cp::GbkToUtf16(platform::FromSystemPath(sys_folder));

  std::set<std::u16string> archives;  // ascending text order
  if (DIR* dir = opendir(sys_folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::u16string name = platform::cp::Utf8ToUtf16(e->d_name);
      if (name.size() < 4 || name.compare(name.size() - 4, 4, u".zip") != 0) continue;
      if (!IsCrashReportZipName(name)) continue;
      archives.insert(folder + u"\\" + name);
    }
    closedir(dir);
  }

  std::vector<std::u16string> replies;
  int index = 0;
  // The set is ascending, so walking it backwards takes the last kMaxArchives names in text order,
  // which is not numeric order when digit runs differ in length.
  for (auto it = archives.rbegin(); it != archives.rend() && index < kMaxArchives; ++it) {
    // The index advances for each archive tried, so the dumps are crashdump0 to crashdump2 even
    // when an extraction fails.
    std::string n = std::to_string(index++);
    std::u16string dump = folder + u"\\crashdump" + std::u16string(n.begin(), n.end()) + u".dmp";
    if (!ExtractCrashDump(*it, dump)) continue;
    std::u16string reply;
    UploadDump(dump, reply);
    // A reply, empty after a failed upload, is kept for every extracted dump, so replies counts
    // dumps rather than successful uploads.
    replies.push_back(reply);
    std::string sys_dump = SystemPath(dump);
    if (!sys_dump.empty()) unlink(sys_dump.c_str());
  }

  std::u16string advice = MatchDumpAdvice(replies, folder);
  std::string report;
  for (const std::u16string& r : replies) report += platform::cp::Utf16ToGbk(r) + "\n";
  std::string advice_gbk = platform::cp::Utf16ToGbk(advice);
  report += advice_gbk;
  // All newlines go, so the replies and the advice are sent as a single log line; nothing is
  // posted when the text is empty.
  report.erase(std::remove(report.begin(), report.end(), '\n'), report.end());
  if (!report.empty()) PostReportLogLine(report, 3);
  return advice_gbk;
}

}  // namespace qm::net
