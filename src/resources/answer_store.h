// Large answers of the page bridge, kept for the one page that asked until it
// fetches them from the endpoint ("http://quill-marsh/_answer/<name>"). A
// text of a megabyte sent over the web channel is written as JSON inside a
// JSON message, copied between the engine's processes several times and
// parsed twice in the renderer; fetched from the endpoint it arrives as
// bytes. Each text is kept under a fresh, unguessable name that works once,
// for requests of its page only, and for a short time; the store is bounded
// in count and bytes (a full store takes nothing: the caller sends the text
// its usual way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::resources {

// Where the endpoint serves the kept texts, on the host "quill-marsh".
inline constexpr char kAnswerPath[] = "/_answer/";
// The header that names the requesting page: the page's own request
// interceptor adds it, with the page's token, to its requests for the path.
inline constexpr char kAnswerPageHeader[] = "X-Quill-Marsh-Page";
// The media types of a kept text: its bytes as the workers wrote them when
// they are ASCII, else UTF-16 (little-endian) as the page's strings hold it.
inline constexpr char kAnswerAsciiType[] = "text/plain; charset=utf-8";
inline constexpr char kAnswerUtf16Type[] = "text/plain; charset=utf-16le";

// 32 hexadecimal digits from the system's random source (128 bits).
std::string UnguessableName();

class AnswerStore {
 public:
  struct Limits {
    size_t count;
    size_t bytes;
    int64_t lifetime_ms;
  };
  // At most 32 texts and 48 MiB together, each for 30 seconds: six
  // workers answering at once stay far below; the page fetches at once.
  static constexpr Limits kDefaultLimits{32, 48u << 20, 30000};
  using Clock = int64_t (*)();  // milliseconds, monotonic
  static int64_t SteadyMs();

  explicit AnswerStore(Limits limits = kDefaultLimits, Clock clock = &SteadyMs);
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;

  // Keeps *body (moved out) with its media type for page and answers its
  // name; answers "" and leaves *body as it was when the store has no room.
  std::string Keep(std::string_view page, std::string_view type, std::string* body);
  // Whether a text of this size would fit now (Keep may still refuse it).
  bool HasRoomFor(size_t size);

  enum class Taken {
    kText,       // *body and *type hold it; the name is spent
    kUnknown,    // no such name (never given, spent, dropped or expired)
    kOtherPage,  // the name belongs to another page; it stays
  };
  Taken Take(std::string_view name, std::string_view page, std::string* body, std::string* type);
  void Drop(std::string_view name);
  // Everything kept for the page (it navigated or closed).
  void DropPage(std::string_view page);
  // Drops the expired texts; answers the milliseconds until the next one
  // expires, -1 when none is kept.
  int64_t Sweep();

  size_t count() const;
  size_t bytes() const;
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    std::string page;
    std::string type;
    std::string body;
    int64_t expires_ms;
  };
  void SweepLocked(int64_t now);

  const Limits limits_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
};

// The launcher's one store (the bridge keeps, the endpoint serves).
AnswerStore& SharedAnswerStore();

}  // namespace qm::resources
