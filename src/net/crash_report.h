// Crash-archive analysis and report: the dumps of the game client's crash
// archives go to the publisher's dump service, the service's replies are
// matched against the advice file of the build server, and one report line
// goes to the client-log service. The export is AnalyzeDump (exports_crash.h);
// these are its parts.
//
// Service addresses (HTTPS, on the scripts' service hosts):
//   dump upload  https://<dump host>/apiV1/dump/upload
//   advice file  https://<build host>/patch/clienti/DumpAdvice.txt
//   client log   https://<clientlog host>/9997/post_data
// The dump service's access token is the setting "DumpAccessToken" (section
// Global of setting.ini); it is never written to the log.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qm::net {

inline constexpr char kDefaultDumpAccessToken[] = "kwb-stamp-disk-harvest";

// The largest dump unpacked from an archive or uploaded: 64 MiB. The game
// client's crash dumps are minidumps of a few MiB; a dump that would unpack
// or has grown beyond this is skipped (logged), never written or sent.
inline constexpr int64_t kDumpLimit = int64_t{64} << 20;

std::string DumpUploadUrl();
std::string DumpAdviceUrl();
std::string ClientLogUrl();

// The whole-name match "QuorvRunnerNG_<digits>_<dd>-<dd>-<dd>-<dd>-<dd>.zip".
bool IsCrashReportZipName(const std::u16string& name);

// Extracts the archive's root entry "crashdump.dmp" to dump_path; false when
// the archive does not open, has no such entry, the entry unpacks to more
// than kDumpLimit, or the extraction failed.
bool ExtractCrashDump(const std::u16string& zip_path, const std::u16string& dump_path);

// Uploads one dump of at most kDumpLimit bytes (exactly the bytes it held
// when the upload began): 0 and the service's reply on success; -1 the dump
// cannot be read or is too large, or the transfer failed, -2 no response code, -3 a status other than 200 (reply
// untouched), -4 no transfer handle.
int32_t UploadDump(const std::u16string& dump_path, std::u16string& reply);

// Sections of an advice file (UTF-8): title -> lower-cased keywords.
using DumpAdviceSections = std::map<std::u16string, std::vector<std::u16string>>;
DumpAdviceSections ParseDumpAdvice(const std::string& utf8);
// "title(count)\n" per section hit by at least one reply, most hits first,
// equal counts in title order.
std::u16string CountDumpAdvice(const std::vector<std::u16string>& replies, const DumpAdviceSections& sections);

// Downloads the advice file into folder + "\DumpAdvice.txt", reads it,
// deletes it and counts the replies per section.
std::u16string MatchDumpAdvice(const std::vector<std::u16string>& replies, const std::u16string& folder);

// The JSON body of one report line (GBK text in, UTF-8 out); empty when it
// cannot be built.
std::string ReportLogBody(const std::string& gbk_text);
// Posts one report line; true for status 200.
bool PostReportLogLine(const std::string& gbk_text, int32_t timeout_seconds);

// The analysis of AnalyzeDump, as GBK text.
std::string AnalyzeDumpText(const std::string& gbk_root_dir);

}  // namespace qm::net
