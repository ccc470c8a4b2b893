// The downloader core: downloads or repairs a game folder from a torrent,
// its web seeds and peers, steered by the launcher over one TCP line channel.
//
// Threads: the main thread owns the session, the launcher's socket and the
// torrent; one preparing thread fetches the manifest and the torrent file so
// that commands (quit above all) are answered meanwhile. The status shared
// between them is under one mutex.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <openssl/evp.h>

#include "downloader/fetch.h"
#include "downloader/manifest.h"
#include "downloader/options.h"
#include "downloader/protocol.h"
#include "downloader/repair_check.h"
#include "platform/regular_file.h"

namespace qm::downloader {

namespace fs = std::filesystem;

}  // namespace qm::downloader
using namespace qm::downloader;
namespace qm::downloader {

using Clock = std::chrono::steady_clock;

namespace {

namespace proto = protocol;
using enum proto::CoreState;

constexpr const char* kInfoFolder = ".r2uvadirod";  // resume data and the cached torrent
constexpr int kBadContent = EPROTO;               // error code of a manifest or torrent that does not fit

struct Status {
  int state = kInitial;
  double download_rate = 0, upload_rate = 0;  // KiB/s
  double percentage = 0, percentage_downloaded = 0, verify = 0;
  int64_t total = 0, incomplete = 0;
  std::string file_name = proto::kNoFileName;
  std::string error, error_file;
  int error_code = 0;
};

std::mutex g_mu;
Status g_status;

void SetState(int s) {
  std::lock_guard<std::mutex> l(g_mu);
  g_status.state = s;
}

void SetError(const char* kind, int code, const std::string& file) {
  std::lock_guard<std::mutex> l(g_mu);
  g_status.error = kind;
  g_status.error_code = code;
  g_status.error_file = file;
}

std::atomic<bool> g_signalled{false};
void OnSignal(int) { g_signalled = true; }

// What the preparing thread hands to the main thread.
struct Prepared {
  Manifest manifest;
  std::shared_ptr<lt::torrent_info> ti;
  std::string folder_url;  // the manifest's folder, ending in '/'
  RepairCheck repair;      // a repair's look at the folder before the torrent's
};

int UsableProcessors();

std::mutex g_prep_mu;
std::unique_ptr<Prepared> g_prepared;  // set once, when preparing succeeded
std::atomic<bool> g_prep_done{false};

// The last check before the core says complete: every listed file, read
// back from the disk, against the manifest's MD5. Runs on a thread of its
// own so that commands are answered meanwhile; the core may quit at any time.
struct FileCheck {
  std::atomic<int64_t> done_bytes{0};
  std::atomic<bool> finished{false};
  std::string bad_file;  // written before finished is set; empty when all match
};

void CheckFiles(fs::path dir, std::vector<ManifestFile> files, std::shared_ptr<FileCheck> check) {
  for (const ManifestFile& f : files) {
    fs::path p = dir / f.path;
    if (Md5OfFile(p, &check->done_bytes) != f.md5) {
      check->bad_file = p.string();
      break;
    }
  }
  check->finished = true;
}

// Writes a file whole through a temporary name, so a kill never leaves half
// of it behind.
bool WriteAtomically(const fs::path& p, const std::string& bytes, int* err) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = platform::OpenRegularFileAt(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

// A repair reads the folder once itself (see repair_check.h), showing how
// far it is as the verify share, before the torrent is added.
void CheckFolder(const fs::path& dir, Prepared* prep, const lt::torrent_info& ti) {
  SetState(kVerify);
  std::atomic<int64_t> done{0};
  std::atomic<bool> over{false};
  std::thread check([&] {
    prep->repair = CheckBeforeRepair(dir, prep->manifest.files, ti, UsableProcessors(), &done);
    over = true;
  });
  const double total = static_cast<double>(std::max<int64_t>(prep->manifest.total_size, 1));
  while (!over) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> l(g_mu);
    g_status.verify = std::min(1.0, static_cast<double>(done) / total);
  }
  check.join();
}

void Prepare(const Options& opt) {
  auto finish = [] { g_prep_done = true; };
  SetState(kInitEnv);
  std::error_code ec;
  fs::path dir(opt.dir);
  fs::create_directories(dir / kInfoFolder, ec);
  if (ec || !fs::is_directory(dir)) {
    SetError(proto::kErrorOpenFile, ec ? ec.value() : ENOTDIR, opt.dir);
    SetState(kInitEnvFailed);
    return finish();
  }

  SetState(kFetchManifest);
  const std::string folder_url = opt.http_url + "/";
  std::string text;
  int code = 0;
  auto prep = std::make_unique<Prepared>();
  prep->folder_url = folder_url;
  if (!HttpGet(folder_url + opt.torrent, kManifestMaxBytes, &text, &code)) {
    SetError(proto::kErrorDownloadTorrent, code, folder_url + opt.torrent);
    SetState(kFetchManifestFailed);
    return finish();
  }
  std::string why;
  if (!ParseManifest(text, &prep->manifest, &why)) {
    std::fprintf(stderr, "r2uvadirod: manifest %s: %s\n", opt.torrent.c_str(), why.c_str());
    SetError(proto::kErrorDownloadTorrent, kBadContent, folder_url + opt.torrent);
    SetState(kFetchManifestFailed);
    return finish();
  }
  const Manifest& m = prep->manifest;
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_status.total = m.total_size;
  }

  // The torrent file: the cached copy when its MD5 is the manifest's.
  SetState(kCheckTorrent);
  fs::path cached = dir / kInfoFolder / "seed.torrent";
  std::string seed;
  if (!platform::ReadRegularFile(cached.c_str(), seed) || Md5Hex(seed.data(), seed.size()) != m.seed_md5) {
    SetState(kFetchTorrent);
    const std::string url = ResolveAgainst(folder_url, m.seed_name);
    if (!HttpGet(url, kManifestMaxBytes, &seed, &code)) {
      SetError(proto::kErrorDownloadTorrent, code, url);
      SetState(kFetchTorrentFailed);
      return finish();
    }
    if (Md5Hex(seed.data(), seed.size()) != m.seed_md5) {
      SetError(proto::kErrorDownloadTorrent, kBadContent, url);
      SetState(kFetchTorrentFailed);
      return finish();
    }
    int err = 0;
    if (!WriteAtomically(cached, seed, &err)) {
      SetError(proto::kErrorWriteFile, err, cached.string());
      SetState(kFetchTorrentFailed);
      return finish();
    }
  }

  SetState(kAnalyseTorrent);
  lt::error_code lec;
  auto ti = std::make_shared<lt::torrent_info>(lt::span<char const>(seed.data(), static_cast<long>(seed.size())),
                                               lec, lt::from_span);
  if (lec) {
    SetError(proto::kErrorReadSeed, lec.value(), cached.string());
    SetState(kAnalyseTorrentFailed);
    return finish();
  }
  // The torrent must describe exactly the manifest's files.
  const lt::file_storage& fsx = ti->files();
  bool fits = fsx.num_files() == static_cast<int>(m.files.size()) && fsx.total_size() == m.total_size;
  for (int i = 0; fits && i < fsx.num_files(); ++i) {
    lt::file_index_t fi(i);
    std::string p = fsx.file_path(fi);
    if (fsx.num_files() > 1 || p.find('/') != std::string::npos) {
      size_t slash = p.find('/');
      p = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    fits = p == m.files[i].path && fsx.file_size(fi) == m.files[i].size;
  }
  if (!fits) {
    SetError(proto::kErrorReadSeed, kBadContent, cached.string());
    SetState(kAnalyseTorrentFailed);
    return finish();
  }
  if (opt.mode == proto::kModeRepair) CheckFolder(dir, prep.get(), *ti);
  prep->ti = std::move(ti);
  {
    std::lock_guard<std::mutex> l(g_prep_mu);
    g_prepared = std::move(prep);
  }
  finish();
}

// ---- the launcher's channel -------------------------------------------------

class Control {
 public:
  bool Connect(const std::string& addr, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  // Sends what fits; a launcher that does not read loses replies rather than
  // stalling the core.
  void Send(const std::string& text) {
    out_ += text;
    Flush();
  }
  void Flush() {
    while (!out_.empty()) {
      ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (out_.size() > (1u << 20)) out_.clear();
        return;
      }
      closed_ = true;
      out_.clear();
      return;
    }
  }
  // Reads what has arrived and returns the whole lines. Over-long lines are
  // dropped.
  std::vector<std::string> Read() {
    std::vector<std::string> lines;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    size_t nl;
    while ((nl = in_.find('\n')) != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!skipping_) lines.push_back(std::move(line));
      skipping_ = false;
    }
    if (in_.size() > 4096) {
      in_.clear();
      skipping_ = true;
    }
    return lines;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  bool skipping_ = false;
  std::string in_, out_;
};

std::string Num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

std::string StatLines() {
  std::lock_guard<std::mutex> l(g_mu);
  const Status& s = g_status;
  std::string r;
  r += proto::Reply(proto::kTagStat, proto::kKeyState, std::to_string(s.state));
  r += proto::Reply(proto::kTagStat, proto::kKeyDownloadBandWidth, Num(s.download_rate));
  r += proto::Reply(proto::kTagStat, proto::kKeyUploadBandWidth, Num(s.upload_rate));
  r += proto::Reply(proto::kTagStat, proto::kKeyPercentage, Num(s.percentage));
  r += proto::Reply(proto::kTagStat, proto::kKeyPercentageDownloaded, Num(s.percentage_downloaded));
  char v[64];
  std::snprintf(v, sizeof v, "%.4f", s.verify);
  r += proto::Reply(proto::kTagStat, proto::kKeyVerifyPercentage, v);
  r += proto::Reply(proto::kTagStat, proto::kKeyTotalByte, std::to_string(s.total));
  r += proto::Reply(proto::kTagStat, proto::kKeyIncompleteByte, std::to_string(s.incomplete));
  if (!s.error.empty()) {
    r += proto::Reply(proto::kTagError, proto::kKeyError, s.error);
    r += proto::Reply(proto::kTagError, proto::kKeyErrorCode, std::to_string(s.error_code));
    r += proto::Reply(proto::kTagError, proto::kKeyErrorFile, s.error_file);
  }
  return r;
}

// ---- the torrent ------------------------------------------------------------

int UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::max(1, CPU_COUNT(&set));
}

int Kib(int32_t kib) { return kib <= 0 ? 0 : static_cast<int>(std::min<int64_t>(int64_t{kib} * 1024, INT32_MAX)); }

lt::settings_pack BaseSettings(const Options& opt) {
  lt::settings_pack s;
  // Nothing that announces the core beyond its tracker and web seeds.
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  s.set_bool(lt::settings_pack::enable_incoming_utp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  const char* listen = std::getenv(proto::kEnvListen);
  s.set_str(lt::settings_pack::listen_interfaces, listen && *listen ? listen : "0.0.0.0:0");
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                               lt::alert_category::storage);
  s.set_int(lt::settings_pack::download_rate_limit, Kib(opt.download_limit));
  s.set_int(lt::settings_pack::upload_rate_limit, Kib(opt.upload_limit));
  s.set_int(lt::settings_pack::max_web_seed_connections, std::max(1, opt.http_thread));
  s.set_int(lt::settings_pack::unchoke_slots_limit, opt.upload_thread);
  s.set_int(lt::settings_pack::connections_limit, opt.upload_list_size + opt.http_thread + 4);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_int(lt::settings_pack::urlseed_wait_retry, 3);
  // Web-seed requests of 1 MiB: pieces complete (and progress shows) as the
  // data comes, not once a whole file has arrived.
  s.set_int(lt::settings_pack::urlseed_max_request_bytes, 1 << 20);
  s.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  s.set_int(lt::settings_pack::min_announce_interval, 2);
  s.set_int(lt::settings_pack::tracker_completion_timeout, 10);
  // Hashing threads for the processors this process may use, not for every
  // processor of the machine.
  s.set_int(lt::settings_pack::hashing_threads, std::min(UsableProcessors(), 8));
  s.set_str(lt::settings_pack::user_agent, "R2UVadirod/1.0");
  // HTTPS web seeds and trackers are verified (the service authority is
  // added by TrustServiceAuthority).
  s.set_bool(lt::settings_pack::validate_https_trackers, true);
  return s;
}

// The install folder receives the torrent's files without the torrent's own
// root folder.
void StripRoot(const lt::torrent_info& ti, lt::add_torrent_params* p) {
  const lt::file_storage& fsx = ti.files();
  for (int i = 0; i < fsx.num_files(); ++i) {
    lt::file_index_t fi(i);
    std::string path = fsx.file_path(fi);
    size_t slash = path.find('/');
    if (slash != std::string::npos) p->renamed_files[fi] = path.substr(slash + 1);
  }
}

const char* ErrorKind(lt::operation_t op) {
  switch (op) {
    case lt::operation_t::file_truncate:
    case lt::operation_t::file_fallocate:
      return proto::kErrorSetFileSize;
    case lt::operation_t::file_write:
    case lt::operation_t::mkdir:
    case lt::operation_t::file_copy:
    case lt::operation_t::file_rename:
    case lt::operation_t::file_remove:
    case lt::operation_t::partfile_write:
    case lt::operation_t::partfile_move:
    case lt::operation_t::file_mmap:
      return proto::kErrorWriteFile;
    default:
      return proto::kErrorOpenFile;
  }
}

class Downloader {
 public:
  Downloader(const Options& opt) : opt_(opt), dir_(opt.dir) {
    lt::session_params sp(BaseSettings(opt));
    // Plain reads and writes instead of mapped files: a repair check reads
    // every piece once, and mapping the whole game made the core's resident
    // size the game's size and spent its time in page-table work.
    sp.disk_io_constructor = lt::posix_disk_io_constructor;
    session_ = std::make_unique<lt::session>(std::move(sp));
    // Every peer, loopback and local networks included, is under the limits.
    lt::ip_filter f;
    f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
               1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    f.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
               1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session_->set_peer_class_filter(f);
  }

  void SetLimit(bool download, int32_t kib) {
    lt::settings_pack s;
    s.set_int(download ? lt::settings_pack::download_rate_limit : lt::settings_pack::upload_rate_limit, Kib(kib));
    session_->apply_settings(s);
  }

  bool added() const { return handle_.is_valid(); }

  void Add(Prepared& prep) {
    prep_ = &prep;
    SetState(kRegisterFiles);
    fs::path info = dir_ / kInfoFolder;
    resume_path_ = info / "resume.dat";
    // Files longer than the list says are cut back; the piece check then
    // tells what else is wrong with them.
    for (const ManifestFile& f : prep.manifest.files) {
      fs::path p = dir_ / f.path;
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > f.size) {
        if (::truncate(p.c_str(), f.size) != 0) SetError(proto::kErrorSetFileSize, errno, p.string());
      }
    }
    lt::add_torrent_params p;
    std::string resume;
    if (opt_.mode == proto::kModeDownload && platform::ReadRegularFile(resume_path_.c_str(), resume)) {
      lt::error_code ec;
      p = lt::read_resume_data(lt::span<char const>(resume.data(), static_cast<long>(resume.size())), ec);
      if (ec || !p.ti || p.ti->info_hashes() != prep.ti->info_hashes()) p = lt::add_torrent_params();
    } else {
      std::error_code ec;
      fs::remove(resume_path_, ec);
    }
    p.ti = prep.ti;
    p.save_path = dir_.string();
    p.renamed_files.clear();
    StripRoot(*prep.ti, &p);
    p.url_seeds.clear();
    if (opt_.http_thread > 0)
      for (const std::string& w : prep.manifest.web_seeds)
        p.url_seeds.push_back(RouteServiceUrl(ResolveAgainst(prep.folder_url, w)));
    // Service names are never looked up: web seeds and trackers on a service
    // host go to the routed address (the torrent's own trackers too).
    std::vector<lt::announce_entry> own = prep.ti->trackers();
    prep.ti->clear_trackers();
    auto add_tracker = [&p](const std::string& url) {
      std::string routed = RouteServiceUrl(url);
      if (std::find(p.trackers.begin(), p.trackers.end(), routed) == p.trackers.end()) p.trackers.push_back(routed);
    };
    for (const lt::announce_entry& t : own) add_tracker(t.url);
    for (const std::string& t : prep.manifest.trackers) add_tracker(t);
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    // A repair that read the folder itself starts from the pieces it found
    // intact; the torrent fetches the others without hashing the game again.
    if (prep.repair.usable) p.have_pieces = prep.repair.have;
    lt::error_code ec;
    handle_ = session_->add_torrent(std::move(p), ec);
    if (ec) {
      SetError(proto::kErrorOpenFile, ec.value(), opt_.dir);
      SetState(kAnalyseTorrentFailed);
      return;
    }
    std::lock_guard<std::mutex> l(g_mu);
    g_status.file_name = prep.manifest.files.front().path;
  }

  void Tick() {
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        SetError(ErrorKind(fe->op), fe->error.value(), fe->filename());
        last_error_ = Clock::now();
      } else if (auto* us = lt::alert_cast<lt::url_seed_alert>(a)) {
        std::string msg = us->error_message();
        int code = us->error.value();
        if (!us->error && !msg.empty()) code = std::atoi(msg.c_str());
        SetError(proto::kErrorDownloadSeed, code, us->server_url());
      } else if (auto* rd = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        WriteResume(rd->params);
        resume_pending_ = false;
      } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        resume_pending_ = false;
      } else if (lt::alert_cast<lt::torrent_checked_alert>(a)) {
        recheck_pending_ = false;
      } else if (auto* te = lt::alert_cast<lt::torrent_error_alert>(a)) {
        if (te->error && std::string(te->filename()).size())
          SetError(proto::kErrorOpenFile, te->error.value(), te->filename());
      }
    }
    if (!handle_.is_valid()) return;
    lt::torrent_status st = handle_.status();
    if (st.errc && Clock::now() - last_error_ > std::chrono::seconds(3)) {
      // A file error stops the torrent; it is tried again, so that freeing
      // disk space or a file lock lets the download go on by itself.
      handle_.clear_error();
      handle_.resume();
      last_error_ = Clock::now();
    }
    bool checking = st.state == lt::torrent_status::checking_files ||
                    st.state == lt::torrent_status::checking_resume_data;
    // Every piece passed its check, and so is written: the byte counts alone
    // reach the total while the last pieces are still in flight, unchecked
    // or unwritten, and a quit then would leave them out of the files.
    bool have_all = !checking && st.is_finished && st.total_wanted > 0 && st.total_wanted_done == st.total_wanted;
    bool complete = have_all && FilesChecked(have_all);
    if (!checking && !started_download_) {
      started_download_ = true;
      missing_at_start_ = st.total_wanted - st.total_wanted_done;
      downloaded_at_start_ = st.total_payload_download;
    }
    {
      std::lock_guard<std::mutex> l(g_mu);
      Status& s = g_status;
      s.download_rate = st.download_payload_rate / 1024.0;
      s.upload_rate = st.upload_payload_rate / 1024.0;
      s.total = st.total_wanted;
      s.incomplete = st.total_wanted - st.total_wanted_done;
      s.percentage = st.total_wanted ? 100.0 * static_cast<double>(st.total_wanted_done) / st.total_wanted : 0;
      if (files_bad_) {
        s.state = kAnalyseTorrentFailed;
      } else if (checking) {
        s.state = kVerify;
        s.verify = st.state == lt::torrent_status::checking_files ? st.progress : 0;
      } else if (have_all && !complete) {
        s.state = kVerify;  // the files against the manifest
        int64_t total = check_total_;
        s.verify = !check_ ? 0 : total > 0 ? std::min(1.0, static_cast<double>(check_->done_bytes) / total) : 1;
      } else {
        s.verify = 1;
        s.state = complete ? kComplete : kDownloading;
        int64_t got = st.total_payload_download - downloaded_at_start_;
        s.percentage_downloaded =
            complete ? 100 : (missing_at_start_ > 0 ? std::min(100.0, 100.0 * got / missing_at_start_) : 0);
      }
    }
    if (complete && !finished_) {
      finished_ = true;
      Finish();
    }
    if (!complete && !checking && Clock::now() - last_save_ > std::chrono::seconds(2)) SaveResume();
  }

  // Whether the files on disk are the manifest's, once the torrent has every
  // piece. The first call starts the check; later calls look at its result.
  // A file that differs, although the torrent holds all its pieces, means
  // the torrent's idea of the disk is wrong (resume data that claims pieces
  // the disk lost): the torrent checks every piece again and fetches what is
  // wrong. A file that still differs after that is reported (the manifest and
  // the torrent disagree), and the core never says complete.
  bool FilesChecked(bool have_all) {
    if (files_ok_) return true;
    if (files_bad_ || !have_all) return false;
    if (recheck_pending_) return false;  // until the torrent has checked its pieces again
    if (!check_) {
      MakeEmptyFiles();
      check_ = std::make_shared<FileCheck>();
      std::vector<ManifestFile> files = FilesToCheck();
      check_total_ = 0;
      for (const ManifestFile& f : files) check_total_ += f.size;
      std::thread(CheckFiles, dir_, std::move(files), check_).detach();
      return false;
    }
    if (!check_->finished) return false;
    std::string bad = check_->bad_file;
    check_.reset();
    if (bad.empty()) {
      MarkPrograms();
      files_ok_ = true;
      return true;
    }
    std::fprintf(stderr, "r2uvadirod: %s differs from the manifest after the download\n", bad.c_str());
    if (++file_checks_failed_ >= 2) {
      files_bad_ = true;
      SetError(proto::kErrorReadSeed, kBadContent, bad);
      return false;
    }
    recheck_pending_ = true;
    handle_.force_recheck();
    return false;
  }

  // The files the last check reads: all of them, except that a repair's
  // first check skips the files it found matching the manifest before the
  // torrent started (the torrent fetched no piece that lies wholly in them,
  // and a piece it fetched across one passed its hash).
  std::vector<ManifestFile> FilesToCheck() const {
    const RepairCheck& r = prep_->repair;
    const std::vector<ManifestFile>& all = prep_->manifest.files;
    if (!r.usable || file_checks_failed_ > 0 || r.intact.size() != all.size()) return all;
    std::vector<ManifestFile> out;
    for (size_t i = 0; i < all.size(); ++i)
      if (!r.intact[i]) out.push_back(all[i]);
    return out;
  }

  void SaveResume() {
    if (!handle_.is_valid() || resume_pending_ || info_deleted_) return;
    last_save_ = Clock::now();
    resume_pending_ = true;
    handle_.save_resume_data(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::only_if_modified);
  }

  // Saves the resume data and waits a little for it (at most ~1.2 s).
  void SaveResumeAndWait() {
    if (!handle_.is_valid() || info_deleted_) return;
    resume_pending_ = false;
    SaveResume();
    auto until = Clock::now() + std::chrono::milliseconds(1200);
    while (resume_pending_ && Clock::now() < until) {
      session_->wait_for_alert(std::chrono::milliseconds(50));
      Tick();
    }
  }

 private:
  void WriteResume(const lt::add_torrent_params& params) {
    if (info_deleted_) return;
    std::vector<char> buf = lt::write_resume_data_buf(params);
    int err = 0;
    WriteAtomically(resume_path_, std::string(buf.begin(), buf.end()), &err);
  }

  // Empty files are never written by a transfer; they are made here.
  // Files that the torrent marks executable (attribute "x": the game's
  // programs) get the execute permission; plain reads and writes create
  // every file without it.
  void MarkPrograms() {
    const lt::file_storage& files = prep_->ti->files();
    for (lt::file_index_t i : files.file_range()) {
      if (!(files.file_flags(i) & lt::file_storage::flag_executable)) continue;
      std::string path = files.file_path(i);
      size_t slash = path.find('/');
      if (slash != std::string::npos) path = path.substr(slash + 1);
      fs::path p = dir_ / path;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      mode_t exec = (st.st_mode & 0444) >> 2;  // execute where it may be read
      if ((st.st_mode & exec) != exec) ::chmod(p.c_str(), st.st_mode | exec);
    }
  }

  void MakeEmptyFiles() {
    for (const ManifestFile& f : prep_->manifest.files) {
      if (f.size != 0) continue;
      fs::path p = dir_ / f.path;
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      int fd = platform::OpenRegularFileAt(AT_FDCWD, p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
      if (fd >= 0) ::close(fd);
    }
  }

  void Finish() {
    if (opt_.delete_download_info) {
      std::error_code ec;
      fs::remove_all(dir_ / kInfoFolder, ec);
      info_deleted_ = true;
    } else {
      SaveResume();
    }
  }

  const Options& opt_;
  fs::path dir_;
  fs::path resume_path_;
  std::unique_ptr<lt::session> session_;
  lt::torrent_handle handle_;
  Prepared* prep_ = nullptr;
  bool finished_ = false, info_deleted_ = false, resume_pending_ = false, started_download_ = false;
  bool files_ok_ = false, files_bad_ = false, recheck_pending_ = false;
  int64_t check_total_ = 0;  // bytes the last check reads
  int file_checks_failed_ = 0;
  std::shared_ptr<FileCheck> check_;
  int64_t missing_at_start_ = 0, downloaded_at_start_ = 0;
  Clock::time_point last_save_ = Clock::now(), last_error_{};
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string x;
  while (in >> x && w.size() < 8) w.push_back(x);
  return w;
}

}  // namespace

}  // namespace qm::downloader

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

  qm::downloader::Control control;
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

  std::unique_ptr<qm::downloader::Downloader> dl;
  std::thread preparing;
  TrustServiceAuthority();
  if (parsed) {
    // The manifest and the torrent (and a repair's own check) are fetched
    // while the session starts.
    preparing = std::thread(qm::downloader::Prepare, std::cref(opt));
    preparing.detach();
    dl = std::make_unique<qm::downloader::Downloader>(opt);
  }

  bool quit = false, add_tried = false;
  while (!quit) {
    if (steered) {
      pollfd pfd{control.fd(), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      for (const std::string& line : control.Read()) {
        std::vector<std::string> w = qm::downloader::Words(line);
        if (w.empty()) continue;
        if (w[0] == proto::kCommandStat) {
          control.Send(qm::downloader::StatLines());
        } else if (w[0] == proto::kCommandGet && w.size() >= 2 && w[1] == proto::kTotalByteItem) {
          std::lock_guard<std::mutex> l(qm::downloader::g_mu);
          control.Send(
              proto::Reply(proto::kTagGet, proto::kKeyTotalByte, std::to_string(qm::downloader::g_status.total)));
        } else if (w[0] == proto::kCommandGet && w.size() >= 2 && w[1] == proto::kFileNameItem) {
          std::lock_guard<std::mutex> l(qm::downloader::g_mu);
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
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
