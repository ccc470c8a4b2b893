#include "downloader/completion_check.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include <openssl/evp.h>

#include "platform/regular_file.h"

namespace qm::downloader {

namespace fs = std::filesystem;

namespace {

// One read: large enough that the system calls cost little beside the
// hashing, small enough to stay in the processor's cache between the read
// and the hash. Each reading thread has one, reused for every file.
constexpr size_t kReadBytes = 256 * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext NewMd5() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string Hex(const unsigned char* md, unsigned len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

}  // namespace

struct CompletionCheck::State {
  struct File {
    ManifestFile listed;
    DigestContext md5{nullptr, EVP_MD_CTX_free};
    int64_t hashed = 0;               // bytes from the start through md5
    std::atomic<int64_t> allowed{0};  // bytes that may be hashed ahead
    bool ahead_failed = false;        // the last pass reads it from the start
    bool differs = false;
  };

  fs::path dir;
  std::vector<File> files;
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::function<void()> on_finished;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> pending;  // under mu: files whose bound rose, each once
  std::vector<char> queued;     // under mu: per file, whether it is in pending
  bool last = false;            // under mu: the last pass wants the files
  bool ahead_parked = true;     // under mu: the ahead thread holds no file

  // Reads file f from f.hashed up to `until` bytes (-1: to its end) into its
  // MD5. False on an error or a file shorter than `until`.
  bool Advance(File& f, int64_t until, std::vector<char>& buf, bool watch_last) {
    if (!f.md5) {
      f.md5 = NewMd5();
      f.hashed = 0;
      if (!f.md5) return false;
    }
    if (until >= 0 && f.hashed >= until) return true;
    int fd = platform::OpenRegularFileForRead((dir / f.listed.path).c_str());
    if (fd < 0) return false;
    bool ok = true;
    while (!stop.load(std::memory_order_relaxed)) {
      if (watch_last) {
        std::lock_guard<std::mutex> l(mu);
        if (last) break;
      }
      size_t want = buf.size();
      if (until >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), until - f.hashed));
      if (want == 0) break;
      ssize_t n = ::pread(fd, buf.data(), want, f.hashed);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && until >= 0)) {
        ok = false;
        break;
      }
      if (n == 0) break;  // the end of the file
      if (EVP_DigestUpdate(f.md5.get(), buf.data(), static_cast<size_t>(n)) != 1) {
        ok = false;
        break;
      }
      f.hashed += n;
      done.fetch_add(n, std::memory_order_relaxed);
    }
    ::close(fd);
    return ok;
  }
};

CompletionCheck::CompletionCheck(fs::path dir, std::vector<ManifestFile> files, int threads,
                                 std::function<void()> finished)
    : state_(std::make_shared<State>()), threads_(std::max(threads, 1)) {
  state_->dir = std::move(dir);
  state_->on_finished = std::move(finished);
  state_->files = std::vector<State::File>(files.size());
  state_->queued.assign(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    total_ += files[i].size;
    state_->files[i].listed = std::move(files[i]);
  }
  ahead_ = std::thread(Ahead, state_);
}

CompletionCheck::~CompletionCheck() {
  state_->stop = true;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->cv.notify_all();
  }
  if (ahead_.joinable()) ahead_.join();
  // The last pass, if it runs, holds its own reference to the state and
  // ends within one read.
}

void CompletionCheck::AllowAhead(size_t index, int64_t bytes) {
  if (index >= state_->files.size()) return;
  State::File& f = state_->files[index];
  bytes = std::min(bytes, f.listed.size);
  int64_t held = f.allowed.load(std::memory_order_relaxed);
  if (bytes <= held) return;
  f.allowed.store(bytes, std::memory_order_relaxed);
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->queued[index]) return;
  state_->queued[index] = 1;
  state_->pending.push_back(index);
  state_->cv.notify_all();
}

void CompletionCheck::Finish() {
  if (finishing_) return;
  finishing_ = true;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->last = true;
    state_->cv.notify_all();
  }
  // At the thread's own priority, which the ahead thread has given up.
  std::thread(Last, state_, threads_).detach();
}

bool CompletionCheck::finished() const { return state_->finished.load(std::memory_order_acquire); }

int64_t CompletionCheck::done_bytes() const { return state_->done.load(std::memory_order_relaxed); }

std::string CompletionCheck::bad_file() const {
  if (!finished()) return {};
  for (const State::File& f : state_->files)
    if (f.differs) return (state_->dir / f.listed.path).string();
  return {};
}

// Hashes each file whose bound rose as far as it may, until the last pass
// takes over or the check is dropped.
void CompletionCheck::Ahead(const std::shared_ptr<State>& state) {
  std::vector<char> buf;
  std::vector<size_t> batch;
  std::unique_lock<std::mutex> lock(state->mu);
  while (!state->stop && !state->last) {
    if (state->pending.empty()) {
      state->ahead_parked = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->stop || state->last || !state->pending.empty(); });
      continue;
    }
    batch.clear();
    batch.swap(state->pending);
    for (size_t i : batch) state->queued[i] = 0;
    state->ahead_parked = false;
    lock.unlock();
    if (buf.empty()) buf.resize(kReadBytes);
    for (size_t i : batch) {
      if (state->stop.load(std::memory_order_relaxed)) break;
      State::File& f = state->files[i];
      if (f.ahead_failed) continue;
      if (!state->Advance(f, f.allowed.load(std::memory_order_relaxed), buf, true)) {
        // Read again from the start in the last pass, which reports what
        // is wrong.
        f.ahead_failed = true;
        f.md5.reset();
        f.hashed = 0;
      }
      std::lock_guard<std::mutex> l(state->mu);
      if (state->last) break;
    }
    lock.lock();
  }
  state->ahead_parked = true;
  state->cv.notify_all();
}

// Reads what is left of every file, the most first, on up to `threads`
// threads, and compares each MD5 with the manifest's.
void CompletionCheck::Last(const std::shared_ptr<State>& state, int threads) {
  {
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, [&] { return state->stop || state->ahead_parked; });
    if (state->stop) return;
  }
  std::vector<size_t> order(state->files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto left = [&](size_t i) { return state->files[i].listed.size - state->files[i].hashed; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return left(a) > left(b); });
  std::atomic<size_t> next{0};
  auto run = [&] {
    // Made at the first file: a repair whose files were all found intact
    // has none left here, and its threads touch no fresh pages.
    std::vector<char> buf;
    for (size_t k = next++; k < order.size() && !state->stop; k = next++) {
      if (buf.empty()) buf.resize(kReadBytes);
      State::File& f = state->files[order[k]];
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      bool ok = state->Advance(f, -1, buf, false) && !state->stop && EVP_DigestFinal_ex(f.md5.get(), md, &len) == 1;
      f.differs = !ok || Hex(md, len) != f.listed.md5;
    }
  };
  std::vector<std::thread> pool;
  size_t extra = std::min(order.size(), static_cast<size_t>(threads));
  if (extra > 0) --extra;
  for (size_t t = 0; t < extra; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (state->stop) return;
  state->finished.store(true, std::memory_order_release);
  if (state->on_finished) state->on_finished();
}

}  // namespace qm::downloader
