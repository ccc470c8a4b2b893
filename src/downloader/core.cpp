// The downloader core: downloads or repairs a game folder from a torrent,
// its web seeds and peers, steered by the launcher over one TCP line channel.
//
// Threads: the main thread owns the session, the launcher's socket and the
// torrent; one preparing thread fetches the manifest and the torrent file so
// that commands (quit above all) are answered meanwhile. The status shared
// between them is under one mutex.
//
// Its parts: the status and its "stat" lines (core_status), preparing the
// manifest and torrent (core_prepare), the line to the launcher (core_line)
// and the torrent session (core_session); this file reads the command line
// and runs the loop that answers the launcher's commands.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/core_line.h"
#include "downloader/core_prepare.h"
#include "downloader/core_session.h"
#include "downloader/core_status.h"
#include "downloader/fetch.h"
#include "downloader/options.h"
#include "downloader/protocol.h"

namespace qm::downloader {

namespace {

std::atomic<bool> g_signalled{false};
void OnSignal(int) { g_signalled = true; }

}  // namespace

}  // namespace qm::downloader

using namespace qm::downloader;
namespace proto = qm::downloader::protocol;
using enum proto::CoreState;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, qm::downloader::OnSignal);
  ::signal(SIGINT, qm::downloader::OnSignal);
  std::string token;
  if (const char* t = std::getenv(proto::kEnvToken)) token = t;
  ::unsetenv(proto::kEnvToken);

  qm::downloader::SetState(kParseArgs);
  std::vector<std::string> args(argv + 1, argv + argc);
  Options opt;
  std::string why;
  bool parsed = ParseOptions(args, &opt, &why);

  qm::downloader::LauncherLine control;
  bool steered = opt.interactive_port != 0;
  if (steered) {
    const char* addr = std::getenv(proto::kEnvControlAddr);
    if (!control.Connect(addr && *addr ? addr : "127.0.0.1", opt.interactive_port)) {
      std::fprintf(stderr, "r2uvadirod: cannot reach the launcher on port %d\n", opt.interactive_port);
      return 3;
    }
    control.Send(proto::Command(proto::kCommandHello, token));
  }
  if (!parsed) {
    std::fprintf(stderr, "r2uvadirod: %s\n", why.c_str());
    qm::downloader::SetState(kParseArgsFailed);
    if (!steered) return 2;
  }

  std::unique_ptr<qm::downloader::TorrentSession> dl;
  std::thread preparing;
  TrustServiceAuthority();
  if (parsed) {
    // The manifest and the torrent (and a repair's own check) are fetched
    // while the session starts.
    preparing = std::thread(qm::downloader::Prepare, std::cref(opt));
    preparing.detach();
    dl = std::make_unique<qm::downloader::TorrentSession>(opt);
  }

  bool quit = false, add_tried = false;
  while (!quit) {
    // Each turn waits for a command, a wake from another thread (see
    // WakeMainLoop) or 100 ms, whichever comes first.
    pollfd pfd[2] = {{steered ? control.fd() : -1, POLLIN, 0}, {qm::downloader::MainLoopWakeFd(), POLLIN, 0}};
    ::poll(pfd, 2, 100);
    qm::downloader::ClearMainLoopWake();
    if (steered) {
      for (const std::string& line : control.Read()) {
        std::vector<std::string> w = qm::downloader::CommandWords(line);
        if (w.empty()) continue;
        if (w[0] == proto::kCommandStat) {
          control.Send(qm::downloader::StatLines());
        } else if (w[0] == proto::kCommandGet && w.size() >= 2 && w[1] == proto::kTotalByteItem) {
          std::lock_guard<std::mutex> l(qm::downloader::g_status_mu);
          control.Send(
              proto::Reply(proto::kTagGet, proto::kKeyTotalByte, std::to_string(qm::downloader::g_status.total)));
        } else if (w[0] == proto::kCommandGet && w.size() >= 2 && w[1] == proto::kFileNameItem) {
          std::lock_guard<std::mutex> l(qm::downloader::g_status_mu);
          control.Send(proto::Reply(proto::kTagGet, proto::kKeyFileName, qm::downloader::g_status.file_name));
        } else if (w[0] == proto::kCommandSet && w.size() >= 3 &&
                   (w[1] == proto::kDownloadLimitItem || w[1] == proto::kUploadLimitItem)) {
          char* end = nullptr;
          long v = std::strtol(w[2].c_str(), &end, 10);
          if (*end == 0 && v >= 0 && v <= proto::kMaxLimit) {
            if (dl) dl->SetLimit(w[1] == proto::kDownloadLimitItem, static_cast<int32_t>(v));
            control.Send(proto::Reply(proto::kTagSet, w[1], std::to_string(v)));
          }
        } else if (w[0] == proto::kCommandQuit) {
          quit = true;
        }
      }
      control.Flush();
      if (control.closed()) quit = true;  // the launcher is gone
    }
    if (qm::downloader::g_signalled) quit = true;
    if (dl && !add_tried && qm::downloader::g_prep_done) {
      add_tried = true;
      std::lock_guard<std::mutex> l(qm::downloader::g_prep_mu);
      if (qm::downloader::g_prepared) dl->Add(*qm::downloader::g_prepared);
    }
    if (dl) dl->Tick();
  }
  qm::downloader::SetState(kQuitting);
  if (dl) dl->SaveResumeAndWait();
  qm::downloader::SetState(kQuit);
  if (steered) {
    control.Send(proto::Reply(proto::kTagStat, proto::kKeyState, std::to_string(kQuit)));
    control.Flush();
  }
  // The session's own shutdown may wait on trackers; the data is on disk.
  std::fflush(nullptr);
  std::_Exit(0);
}
