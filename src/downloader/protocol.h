// The words the launcher's downloader control and the core speak: the core's
// command line, the environment the control gives it, and the line protocol
// over their loopback TCP channel. Both ends spell them from here only. The
// header stands alone (no other subsystem, no library), so the core, a
// program of its own, includes it as the control does.
//
// The line protocol: the core connects to the control's port and says
// "hello <token>" first. The control then sends commands, one a line ended by
// "\n":
//   stat             the core answers with its [stat] lines (and the [error]
//                    lines while an error stands)
//   get tb           [get]TotalByte=<bytes>
//   get qf 0         [get]FileName=<first file of the manifest, or ":">
//   set dbl <KiB/s>  download limit; answered [set]dbl=<KiB/s>
//   set ubl <KiB/s>  upload limit; answered [set]ubl=<KiB/s>
//   quit             the core saves its resume data, says
//                    [stat]P2PState=<kQuit> and ends
// Replies are "[<tag>]<key>=<value>" lines.
#pragma once

#include <cstdint>
#include <string>

namespace qm::downloader::protocol {

// ---- the core's command line ("-Name value" pairs; a flag stands alone) ----
inline constexpr char kArgDir[] = "-Dir";
inline constexpr char kArgHttpUrl[] = "-HttpUrl";
inline constexpr char kArgTorrent[] = "-Torrent";
inline constexpr char kArgMode[] = "-Mode";
inline constexpr char kArgHttpThread[] = "-HttpThread";
inline constexpr char kArgUploadThread[] = "-P2PUploadThread";
inline constexpr char kArgUploadListSize[] = "-P2PUploadListSize";
inline constexpr char kArgDownloadLimit[] = "-DownloadLimit";
inline constexpr char kArgUploadLimit[] = "-UploadLimit";
inline constexpr char kArgDeleteDownloadInfo[] = "-DeleteDownloadInfo";  // a flag
inline constexpr char kArgInteractivePort[] = "-InteractivePort";        // the control's port
inline constexpr char kModeRepair[] = "repair";
inline constexpr char kModeDownload[] = "download";

// ---- the environment ----
inline constexpr char kEnvToken[] = "QM_DOWNLOADER_TOKEN";               // said after "hello"
inline constexpr char kEnvControlAddr[] = "QM_DOWNLOADER_CONTROL_ADDR";  // the control's address
inline constexpr char kEnvListen[] = "QM_DOWNLOADER_LISTEN";             // the session's listen interfaces (tests)
// The launcher's service routing, which the core's transfers follow as the
// launcher's do (the launcher's own reading of them is net/routing's).
inline constexpr char kEnvServiceHosts[] = "QM_SERVICE_HOSTS";
inline constexpr char kEnvServiceCaFile[] = "QM_SERVICE_CA_FILE";

// ---- commands ----
inline constexpr char kCommandHello[] = "hello";
inline constexpr char kCommandStat[] = "stat";
inline constexpr char kCommandGet[] = "get";
inline constexpr char kCommandSet[] = "set";
inline constexpr char kCommandQuit[] = "quit";
inline constexpr char kTotalByteItem[] = "tb";       // get tb
inline constexpr char kFileNameItem[] = "qf";        // get qf 0
inline constexpr char kFirstFile[] = "0";            // the file index of get qf
inline constexpr char kDownloadLimitItem[] = "dbl";  // set dbl <KiB/s>
inline constexpr char kUploadLimitItem[] = "ubl";    // set ubl <KiB/s>
inline constexpr int32_t kMaxLimit = 1048576;        // KiB/s, the most a limit can be

// ---- replies: "[<tag>]<key>=<value>" ----
inline constexpr char kTagStat[] = "stat";
inline constexpr char kTagGet[] = "get";
inline constexpr char kTagSet[] = "set";
inline constexpr char kTagError[] = "error";

inline constexpr char kKeyState[] = "P2PState";
inline constexpr char kKeyDownloadBandWidth[] = "DownloadBandWidth";
inline constexpr char kKeyUploadBandWidth[] = "UploadBandWidth";
inline constexpr char kKeyPercentage[] = "Percentage";
inline constexpr char kKeyPercentageDownloaded[] = "PercentageDownloaded";
inline constexpr char kKeyVerifyPercentage[] = "VerifyPercentage";
inline constexpr char kKeyTotalByte[] = "TotalByte";
inline constexpr char kKeyIncompleteByte[] = "IncompleteByte";
inline constexpr char kKeyFileName[] = "FileName";
inline constexpr char kKeyError[] = "Error";
inline constexpr char kKeyErrorCode[] = "ErrorCode";
inline constexpr char kKeyErrorFile[] = "ErrorFile";

inline constexpr char kNoFileName[] = ":";  // FileName before the manifest is in

// The values of Error.
inline constexpr char kErrorWriteFile[] = "WriteFile";
inline constexpr char kErrorOpenFile[] = "OpenFile";
inline constexpr char kErrorSetFileSize[] = "SetFileSize";
inline constexpr char kErrorReadSeed[] = "ReadSeed";
inline constexpr char kErrorDownloadTorrent[] = "DownloadTorrent";
inline constexpr char kErrorDownloadSeed[] = "DownloadSeed";

// The core's states, the values of P2PState.
enum CoreState : int {
  kInitial = 0,
  kParseArgs = 1,
  kParseArgsFailed = 2,
  kInitEnv = 3,
  kInitEnvFailed = 4,
  kFetchManifest = 5,
  kFetchManifestFailed = 6,
  kCheckTorrent = 7,
  kFetchTorrent = 8,
  kFetchTorrentFailed = 9,
  kAnalyseTorrent = 10,
  kRegisterFiles = 11,
  kVerify = 12,
  kAnalyseTorrentFailed = 13,
  kDownloading = 14,
  kComplete = 15,
  kQuitting = 16,
  kQuit = 17,
};

// One reply line, "\n" included.
inline std::string Reply(const char* tag, const std::string& key, const std::string& value) {
  return std::string("[") + tag + "]" + key + "=" + value + "\n";
}

// One command line of words, "\n" included.
inline std::string Command(const std::string& word) { return word + "\n"; }
inline std::string Command(const std::string& word, const std::string& item) { return word + " " + item + "\n"; }
inline std::string Command(const std::string& word, const std::string& item, const std::string& value) {
  return word + " " + item + " " + value + "\n";
}

}  // namespace qm::downloader::protocol
