#include "downloader/core_session.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "downloader/completion_check.h"
#include "downloader/core_status.h"
#include "downloader/fetch.h"
#include "downloader/protocol.h"
#include "platform/regular_file.h"

namespace qm::downloader {

namespace fs = std::filesystem;
namespace proto = protocol;
using enum proto::CoreState;
using Clock = std::chrono::steady_clock;

namespace {

// Allocations below this size (the allocator's largest) come from the heap
// and are reused, and this much free memory may stay at the heap's top.
constexpr int kKeptAllocation = 32 << 20;
constexpr int kKeptFreeMemory = 64 << 20;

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
                                               lt::alert_category::storage | lt::alert_category::piece_progress);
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

// A file of the last check that may be hashed ahead: where it lies in the
// torrent, and the first of its pieces not yet verified in this session.
struct Ahead {
  size_t check_index = 0;  // into the check's list
  int64_t offset = 0;      // of the file in the torrent
  int64_t size = 0;
  lt::piece_index_t next{0}, last{0};
};

}  // namespace

class TorrentSession::Impl {
 public:
  explicit Impl(const Options& opt) : opt_(opt), dir_(opt.dir) {
    // The transfer's buffers (1 MiB web-seed requests, peers' receive
    // buffers, blocks on their way to the disk) are freed and taken again
    // all the time. With the allocator's defaults the larger ones are
    // mapped afresh each time and freed memory at the heap's top goes back
    // to the system, so each new buffer pays a page fault per 4 KiB again:
    // three to five times aria2c's faults for the same download. Kept, they
    // are reused; the peak stays what the transfer needs at once.
    (void)mallopt(M_MMAP_THRESHOLD, kKeptAllocation);
    (void)mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
    lt::session_params sp(BaseSettings(opt));
    // Plain reads and writes instead of mapped files: a repair check reads
    // every piece once, and mapping the whole game made the core's resident
    // size the game's size and spent its time in page-table work.
    sp.disk_io_constructor = lt::posix_disk_io_constructor;
    session_ = std::make_unique<lt::session>(std::move(sp));
    // The main loop turns as soon as the torrent has news, not at its next
    // timeout.
    session_->set_alert_notify([] { WakeMainLoop(); });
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
    {
      std::lock_guard<std::mutex> l(g_status_mu);
      g_status.file_name = prep.manifest.files.front().path;
    }
    StartCheckAhead();
  }

  void Tick() {
    std::vector<lt::alert*> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (auto* pf = lt::alert_cast<lt::piece_finished_alert>(a)) {
        Verified(pf->piece_index);
      } else if (auto* fe = lt::alert_cast<lt::file_error_alert>(a)) {
        SetError(ErrorKind(fe->op), fe->error.value(), fe->filename());
        last_error_ = Clock::now();
        DropCheckAhead();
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
    bool checking =
        st.state == lt::torrent_status::checking_files || st.state == lt::torrent_status::checking_resume_data;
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
      std::lock_guard<std::mutex> l(g_status_mu);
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
        int64_t total = check_ ? check_->total_bytes() : 0;
        s.verify = !check_ ? 0 : total > 0 ? std::min(1.0, static_cast<double>(check_->done_bytes()) / total) : 1;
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
    if (!check_) check_ = NewCheck();    // nothing was hashed ahead
    if (!check_finishing_) {
      MakeEmptyFiles();
      check_->Finish();
      check_finishing_ = true;
      return false;
    }
    if (!check_->finished()) return false;
    std::string bad = check_->bad_file();
    check_.reset();
    check_finishing_ = false;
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

  // The files the last check reads (indices into the manifest's list): all
  // of them, except that a repair's first check skips the files it found
  // matching the manifest before the torrent started (the torrent fetched
  // no piece that lies wholly in them, and a piece it fetched across one
  // passed its hash).
  std::vector<size_t> FilesToCheck() const {
    const RepairCheck& r = prep_->repair;
    const size_t n = prep_->manifest.files.size();
    std::vector<size_t> out;
    bool skip_intact = r.usable && file_checks_failed_ == 0 && r.intact.size() == n;
    for (size_t i = 0; i < n; ++i)
      if (!skip_intact || !r.intact[i]) out.push_back(i);
    return out;
  }

  std::shared_ptr<CompletionCheck> NewCheck() const {
    std::vector<ManifestFile> files;
    for (size_t i : FilesToCheck()) files.push_back(prep_->manifest.files[i]);
    return std::make_shared<CompletionCheck>(dir_, std::move(files), std::min(UsableProcessors(), 8),
                                             [] { WakeMainLoop(); });
  }

  // The first check starts with the torrent: each checked file is hashed
  // from its start as far as the pieces verified in this session reach
  // (those the repair's own look found intact, and those that pass their
  // hash as they arrive). Needs the torrent's files to be the manifest's
  // (same paths below the root, same sizes); a file that is not is read
  // whole at the end.
  void StartCheckAhead() {
    const lt::torrent_info& ti = *prep_->ti;
    const lt::file_storage& fsx = ti.files();
    verified_.clear();
    verified_.resize(ti.num_pieces(), false);
    if (prep_->repair.usable && prep_->repair.have.size() == ti.num_pieces())
      for (lt::piece_index_t p : ti.piece_range())
        if (prep_->repair.have.get_bit(p)) verified_.set_bit(p);
    std::unordered_map<std::string, lt::file_index_t> by_path;
    for (lt::file_index_t fi : fsx.file_range()) {
      if (fsx.pad_file_at(fi)) continue;
      std::string path = fsx.file_path(fi);
      size_t slash = path.find('/');
      if (slash != std::string::npos) path = path.substr(slash + 1);
      by_path.emplace(std::move(path), fi);
    }
    check_ = NewCheck();
    check_finishing_ = false;
    ahead_.clear();
    ahead_of_file_.assign(static_cast<size_t>(fsx.num_files()), -1);
    std::vector<size_t> checked = FilesToCheck();
    for (size_t k = 0; k < checked.size(); ++k) {
      const ManifestFile& f = prep_->manifest.files[checked[k]];
      auto it = by_path.find(f.path);
      if (it == by_path.end() || fsx.file_size(it->second) != f.size || f.size == 0) continue;
      Ahead a;
      a.check_index = k;
      a.offset = fsx.file_offset(it->second);
      a.size = f.size;
      a.next = lt::piece_index_t(static_cast<int>(a.offset / ti.piece_length()));
      a.last = lt::piece_index_t(static_cast<int>((a.offset + a.size - 1) / ti.piece_length()));
      ahead_of_file_[static_cast<size_t>(static_cast<int>(it->second))] = static_cast<int>(ahead_.size());
      ahead_.push_back(a);
    }
    for (Ahead& a : ahead_) Advance(a);
  }

  // A piece passed its hash (and is on disk): the files it touches may be
  // hashed further.
  void Verified(lt::piece_index_t piece) {
    if (!prep_ || !check_ || check_finishing_ || file_checks_failed_ > 0) return;
    if (piece < lt::piece_index_t(0) || piece >= verified_.end_index()) return;
    verified_.set_bit(piece);
    const lt::torrent_info& ti = *prep_->ti;
    for (const lt::file_slice& s : ti.files().map_block(piece, 0, ti.piece_size(piece))) {
      auto fi = static_cast<size_t>(static_cast<int>(s.file_index));
      if (fi < ahead_of_file_.size() && ahead_of_file_[fi] >= 0)
        Advance(ahead_[static_cast<size_t>(ahead_of_file_[fi])]);
    }
  }

  void Advance(Ahead& a) {
    const int64_t piece_length = prep_->ti->piece_length();
    lt::piece_index_t before = a.next;
    while (a.next <= a.last && verified_.get_bit(a.next)) ++a.next;
    if (a.next == before) return;
    int64_t bytes = a.next > a.last ? a.size : static_cast<int64_t>(static_cast<int>(a.next)) * piece_length - a.offset;
    if (bytes > 0) check_->AllowAhead(a.check_index, bytes);
  }

  // After a file error nothing hashed ahead is relied on: the last check
  // reads every file again.
  void DropCheckAhead() {
    if (check_finishing_) return;
    check_.reset();
    ahead_.clear();
    ahead_of_file_.clear();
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
  int file_checks_failed_ = 0;
  // The last check, started with the torrent; check_finishing_ once its
  // last pass runs.
  std::shared_ptr<CompletionCheck> check_;
  bool check_finishing_ = false;
  // Pieces verified in this session, and per checked file the next piece
  // whose verification lets its hash go further.
  lt::typed_bitfield<lt::piece_index_t> verified_;
  std::vector<Ahead> ahead_;
  std::vector<int> ahead_of_file_;  // per torrent file: its entry in ahead_, or -1
  int64_t missing_at_start_ = 0, downloaded_at_start_ = 0;
  Clock::time_point last_save_ = Clock::now(), last_error_{};
};

TorrentSession::TorrentSession(const Options& opt) : impl_(std::make_unique<Impl>(opt)) {}
TorrentSession::~TorrentSession() = default;
void TorrentSession::SetLimit(bool download, int32_t kib) { impl_->SetLimit(download, kib); }
void TorrentSession::Add(Prepared& prep) { impl_->Add(prep); }
void TorrentSession::Tick() { impl_->Tick(); }
void TorrentSession::SaveResumeAndWait() { impl_->SaveResumeAndWait(); }

}  // namespace qm::downloader
