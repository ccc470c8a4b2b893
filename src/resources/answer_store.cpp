/*
 * Keeps texts under random names, each with its page, media type and expiry. One mutex guards the
 * map and bytes_, the running total of the bodies. Adding, taking or checking for room first drops
 * expired entries, so the limits count only live texts. Every path that removes an entry subtracts
 * its size from bytes_ before erasing it.
 */
#include "resources/answer_store.h"

#include <sys/random.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace qm::resources {

std::string UnguessableName() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) abort();  // no randomness: a guessable name would hand texts to anyone
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * sizeof raw);
  // Each byte becomes two digits, high nibble first: 0xa3 gives "a3".
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

int64_t AnswerStore::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AnswerStore::AnswerStore(Limits limits, Clock clock) : limits_(limits), clock_(clock) {}

void AnswerStore::SweepLocked(int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry kept at 1000 with a lifetime of 30000 is dropped by any sweep at 31000 or later.
    if (it->second.expires_ms <= now) {
      bytes_ -= it->second.body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AnswerStore::HasRoomFor(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(clock_());
  // Comparing against the room left avoids adding to bytes_: with 48 MiB allowed and 40 MiB held,
  // up to 8 MiB fits.
  return entries_.size() < limits_.count && size <= limits_.bytes - bytes_;
}

std::string AnswerStore::Keep(std::string_view page, std::string_view type, std::string* body) {
  // The name is made before the lock, so the system call never runs while other callers wait.
  std::string name = UnguessableName();
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = clock_();
  SweepLocked(now);
  // On refusal *body is left untouched, so the caller can still send it its usual way.
  if (entries_.size() >= limits_.count || body->size() > limits_.bytes - bytes_) return std::string();
  bytes_ += body->size();
  entries_.emplace(name, Entry{std::string(page), std::string(type), std::move(*body), now + limits_.lifetime_ms});
  body->clear();
  return name;
}

AnswerStore::Taken AnswerStore::Take(std::string_view name, std::string_view page, std::string* body,
                                     std::string* type) {
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(clock_());
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return Taken::kUnknown;
  // A request from the wrong page neither spends the name nor removes the text.
  if (it->second.page != page) return Taken::kOtherPage;
  bytes_ -= it->second.body.size();
  *body = std::move(it->second.body);
  *type = std::move(it->second.type);
  entries_.erase(it);
  return Taken::kText;
}

void AnswerStore::Drop(std::string_view name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return;
  bytes_ -= it->second.body.size();
  entries_.erase(it);
}

void AnswerStore::DropPage(std::string_view page) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.page == page) {
      bytes_ -= it->second.body.size();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t AnswerStore::Sweep() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t now = clock_();
  SweepLocked(now);
  int64_t next = -1;
  for (const auto& [name, entry] : entries_) {
    // Expired entries are gone at this point, so each remaining time is positive. With expiries at
    // 5000 and 8000 and now at 3000, the result is 2000.
    int64_t left = entry.expires_ms - now;
    if (next < 0 || left < next) next = left;
  }
  return next;
}

size_t AnswerStore::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

size_t AnswerStore::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

AnswerStore& SharedAnswerStore() {
  static AnswerStore* store = new AnswerStore();  // lives until exit: the endpoint's threads may still ask
  return *store;
}

}  // namespace qm::resources
