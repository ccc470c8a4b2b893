// A query callback that records every answer, for the script host's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scripthost/query_callback.h"

namespace qm::scripthost::testing {

struct Answer {
  bool success;
  int32_t code;
  std::u16string text;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
  *os << (a.success ? "Success(" : "Failure(") << a.code << ", \"";
  for (char16_t c : a.text) {
    if (c < 0x80)
      *os << static_cast<char>(c);
    else
      *os << "\\u" << std::hex << int(c) << std::dec;
  }
  *os << "\")";
}

inline Answer Ok(const std::u16string& t) { return {true, 0, t}; }
inline Answer Fail(int32_t c, const std::u16string& t) { return {false, c, t}; }

constexpr char16_t kClosed[] = u"Successfully terminated(not error, just to cancel the persistent callback)";
constexpr char16_t kOkReply[] = u"{\"error\":0,\"msg\":\"run lua code successfully\"}";

class RecordingCallback : public QueryCallback {
 public:
  void AddRef() override { refs_.fetch_add(1); }
  void Release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  void Success(const std::u16string& response) override { Record({true, 0, response}); }
  void Failure(int32_t error_code, const std::u16string& message) override { Record({false, error_code, message}); }

  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> g(lock_);
    return answers_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return answers_.size();
  }
  // Waits (bounded) until at least n answers arrived.
  bool WaitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return answers_.size() >= n; });
  }
  bool ended() {
    std::lock_guard<std::mutex> g(lock_);
    for (const Answer& a : answers_)
      if (!a.success) return true;
    return false;
  }
  // References held by others than the test's own handle.
  int refs() const { return refs_.load() - 1; }
  // Answers that arrived after the query was ended.
  bool answered_after_end() {
    std::lock_guard<std::mutex> g(lock_);
    bool end = false;
    for (const Answer& a : answers_) {
      if (end) return true;
      if (!a.success) end = true;
    }
    return false;
  }

 private:
  void Record(Answer a) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(std::move(a));
    cv_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
  std::atomic<int> refs_{0};
};

// The test's own reference to a heap-allocated recording callback; the last
// Release (the test's or a worker's) frees it.
class Recording {
 public:
  Recording() : cb_(new RecordingCallback) { cb_->AddRef(); }
  ~Recording() { cb_->Release(); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  RecordingCallback* operator->() const { return cb_; }
  RecordingCallback* get() const { return cb_; }

 private:
  RecordingCallback* cb_;
};

// Waits (bounded) for a condition polled every few milliseconds.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace qm::scripthost::testing
