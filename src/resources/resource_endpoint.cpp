#include "resources/resource_endpoint.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "resources/resource_scheme.h"
#include "resources/resource_store.h"
#include "runtime/log.h"

namespace qm::resources {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A new connection must bring a request that carries the secret within this
// time, or it is closed: any local process can connect, and one that
// trickles its head a byte at a time would otherwise hold a connection for
// as long as it likes.
constexpr std::chrono::milliseconds kFirstRequestDeadline{5000};
// Idle time after which a connection that brought the secret is closed (the
// engine's keep-alive connections between loads); every request and every
// step of an answer that goes out starts it again.
constexpr std::chrono::seconds kIdleTimeout{60};
// The most a request's head may take (request line and fields): a browser's
// request with a few kilobytes of address and cookies fits; beyond it the
// answer is 431 and the connection ends. It is also the most a connection
// holds of what it read.
constexpr size_t kHeadLimit = 16 * 1024;
// Descriptors the endpoint leaves to the rest of the launcher, and the most
// it asks the system for.
constexpr rlim_t kDescriptorsWanted = 65536;
// Files up to this size are read into memory and sent together with the
// head; larger ones are sent from the descriptor (sendfile).
constexpr uint64_t kReadWholeUpTo = 64 * 1024;
// The most one `sendfile` call is asked for (the kernel's own bound for one
// call is a little under 2 GiB).
constexpr size_t kMostPerSendfile = size_t{1} << 30;

// The most connections that have not yet shown the secret may hold at once
// (and at most a quarter of the connection limit). Any local process can
// connect; its connections take places only from this budget, so however
// many it opens and renews, the places of the engine's connections stay
// free. A new connection beyond the budget ends the oldest such connection:
// the engine sends its request at once, so its new connections leave the
// budget within moments, while a stranger's wait for their deadline.
constexpr unsigned kStrangerBudget = 64;

// Raises the soft limit on open descriptors to the hard limit (at most
// kDescriptorsWanted) and answers how many connections the endpoint may
// hold: three quarters of the limit, the rest stays for the launcher.
unsigned ConnectionLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
  rlim_t wanted = std::min(rl.rlim_max, kDescriptorsWanted);
  if (rl.rlim_cur < wanted) {
    rlimit raised = rl;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  rlim_t limit = rl.rlim_cur - rl.rlim_cur / 4;
  return static_cast<unsigned>(std::clamp<rlim_t>(limit, 64, 49152));
}

// Compares in time that does not depend on where the values differ.
bool SecretMatches(std::string_view given, const std::string& secret) {
  size_t n = given.size();
  unsigned char diff = n == secret.size() ? 0 : 1;
  if (n == 0) return false;
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i < n ? i : 0] ^ secret[i]);
  return diff == 0;
}

std::string RandomSecret() {
  unsigned char raw[24];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) abort();  // no randomness: refuse to run with a guessable secret
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// Whether an If-None-Match value names tag ("*" or a list of validators,
// weak ones compared weakly as the engine sends them back).
bool IfNoneMatchHolds(std::string_view held, const std::string& tag) {
  size_t pos = 0;
  while (pos < held.size()) {
    while (pos < held.size() && (held[pos] == ' ' || held[pos] == '\t' || held[pos] == ',')) ++pos;
    size_t end = held.find(',', pos);
    if (end == std::string_view::npos) end = held.size();
    std::string_view one = held.substr(pos, end - pos);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*") return true;
    if (one.size() > 2 && one.substr(0, 2) == "W/") one.remove_prefix(2);
    if (!one.empty() && one == tag) return true;
    pos = end + 1;
  }
  return false;
}

// How long the engine may keep a compiled-in file it was sent while the
// compiled-in files stay for the run: longer than any run. The answer varies
// by the generation the engine's requests carry (kUiGenerationHeader), so a
// run of another build, or one where loose files or an archive may take the
// compiled-in files' place, never takes a kept answer unasked: it asks again
// with the validator, which names the bytes and the build.
constexpr char kKeptForTheRun[] = "max-age=31536000";

void AddField(std::string* head, std::string_view name, std::string_view value) {
  head->append(name);
  head->append(": ");
  head->append(value);
  head->append("\r\n");
}

// The caching headers of an answer (and of its 304): a file without a
// validator (loose, archive entry, cache file) is not kept by the engine at
// all: it would write it into its disk cache again at each start. Compiled-in
// files carry one. While they stay for the run, the engine keeps them for the
// run and a layer's frame takes the scripts, style sheets and the font the
// main page has decoded already (with their compiled code) without a request;
// else they are asked again at each use and a 304 rewrites no body.
void AddCachingHeaders(std::string* head, bool tagged, bool fresh_for_run) {
  if (tagged && fresh_for_run) {
    AddField(head, "Cache-Control", kKeptForTheRun);
    AddField(head, "Vary", kUiGenerationHeader);
  } else {
    AddField(head, "Cache-Control", tagged ? "no-cache" : "no-store");
  }
}

// The Date field's value for now, made once a second per thread (written
// out by hand: the process's locale must not name the days).
std::string_view DateNow() {
  thread_local time_t made_at = 0;
  thread_local char text[40];
  time_t now = time(nullptr);
  if (now != made_at) {
    static const char kDays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
             kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    made_at = now;
  }
  return text;
}

// The endpoint's threads block SIGPIPE: `sendfile` to a reader that left
// raises it (it has no flag against it, unlike send), and the process the
// endpoint runs in need not ignore it.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void DropPendingSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec none{};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

std::string_view View(boost::beast::string_view text) { return std::string_view(text.data(), text.size()); }

// What one run of the endpoint owns: its threads, each with its own event
// loop, the listening socket (on the first loop) and the run's secret.
class Connection;

struct Server {
  std::string secret;
  unsigned connection_limit = 0;
  unsigned stranger_budget = 0;
  std::atomic<unsigned> connections{0};
  // Connections that have not shown the secret yet, oldest first. Guarded by
  // strangers_mutex; a connection's place in it (Connection::stranger_at_)
  // too. Declared before the loops: connections leave it when destroyed.
  std::mutex strangers_mutex;
  std::list<std::weak_ptr<Connection>> strangers;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_pause;
  size_t next_loop = 0;

  void Accept();
  void Admit(asio::io_context& loop, tcp::socket peer);
  // Ends the oldest connection that has not shown the secret; false when
  // there is none. Runs on the accepting thread.
  bool EvictOldestStranger();
  ~Server();
};

// One accepted connection, on one loop (so on one thread) for its whole
// life: its handlers never run at the same time. Each request's head is
// read and parsed into a fresh parser; the answer goes out either in one
// gathered write (head and a body in memory) or, for a larger file, as the
// head followed by our own `sendfile` loop that sends until the socket is
// full and then waits until it may write again.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server* server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(kHeadLimit),
        deadline_(Clock::now() + kFirstRequestDeadline) {}
  ~Connection() {
    LeaveStrangers();
    server_->connections.fetch_sub(1, std::memory_order_relaxed);
  }

  // Called by the accepting thread before Begin: the connection takes a
  // place among those that have not shown the secret.
  void JoinStrangers() {
    std::lock_guard<std::mutex> lock(server_->strangers_mutex);
    server_->strangers.push_back(weak_from_this());
    stranger_at_ = std::prev(server_->strangers.end());
    listed_ = true;
  }

  // Called under strangers_mutex by the accepting thread: the connection
  // loses its place (EndEvicted follows).
  void MarkEvicted() { listed_ = false; }

  // Ends an evicted connection on its own loop, unless its request with
  // the secret has come meanwhile (it may already wait in the socket: the
  // engine sends its request as soon as it connects).
  void EndEvicted() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnEvicted(); });
  }

  void Begin() {
    // One timer for the connection's whole life: it sleeps until the
    // deadline it last saw and looks again, so moving the deadline (each
    // request, each step of a body) costs only a store.
    WatchDeadline();
    ReadHead();
  }

 private:
  void OnEvicted() {
    if (closed_ || trusted_) return;
    if (SecretArrived()) return;
    // A read the loop has made but not yet handed over is handled before
    // this: a head with the secret found there keeps the connection.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->trusted_ && !self->closed_) self->Close();
    });
  }

  // Whether the secret is among the bytes read so far or waiting in the
  // socket. Only a peer that knows the secret can send it.
  bool SecretArrived() {
    const std::string& secret = server_->secret;
    std::string seen(static_cast<const char*>(buffer_.data().data()), buffer_.data().size());
    char waiting[kHeadLimit];
    ssize_t n = ::recv(socket_.native_handle(), waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) seen.append(waiting, static_cast<size_t>(n));
    return seen.find(secret) != std::string::npos;
  }

  void WatchDeadline() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      if (Clock::now() >= self->deadline_) {
        self->Close();
        return;
      }
      self->WatchDeadline();
    });
  }

  void Touch() {
    if (trusted_) deadline_ = Clock::now() + kIdleTimeout;
  }

  void ReadHead() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The body of a request is never read (a request with one gets its
    // answer and the connection ends): no limit on its announced size.
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(const error_code& ec) {
    if (closed_) return;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      SendEmpty(431, false, false);
      return;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      SendEmpty(400, false, false);
      return;
    }
    if (ec) {
      Close();
      return;
    }
    Answer();
  }

  void Answer() {
    const auto& request = parser_->get();
    auto secret_field = request.find(kResourceSecretHeader);
    bool trusted = secret_field != request.end() && SecretMatches(View(secret_field->value()), server_->secret);
    // Its stranger's place is given up; an eviction on its way finds the
    // connection trusted and leaves it.
    if (trusted && !trusted_) LeaveStrangers();
    if (trusted) {
      // The engine's connection: from now on only the idle timeout applies.
      trusted_ = true;
      Touch();
    }
    http10_ = request.version() == 10;
    // A body this endpoint does not read would be taken for the next
    // request: such a request's answer ends the connection.
    bool keep_alive = request.keep_alive() && parser_->is_done();
    http::verb method = request.method();
    head_only_ = method == http::verb::head;
    if (method != http::verb::get && method != http::verb::head) {
      SendEmpty(405, trusted && keep_alive, true);
      return;
    }
    // An answer to a request without the secret also ends the connection,
    // so a stranger never keeps one beyond its first request.
    if (!trusted) {
      SendEmpty(403, false, true);
      return;
    }

    auto host_field = request[http::field::host];
    std::string host(host_field.data(), host_field.size());
    if (size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host != "quill-marsh" && host != "quill-marsh-cache") {
      SendEmpty(404, keep_alive, true);
      return;
    }
    // The path as it came (the scheme decodes it), without the query.
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.empty() && path[0] == '/') path.remove_prefix(1);
    std::string address = "http://" + host + "/" + std::string(path);

    auto range_field = request.find(http::field::range);
    std::string range;
    if (range_field != request.end()) range.assign(range_field->value().data(), range_field->value().size());
    answer_ = HandleResourceRequest(address, range_field != request.end() ? &range : nullptr);
    if (answer_.status == 404) {
      answer_ = ResourceResponse();
      SendEmpty(404, keep_alive, true);
      return;
    }
    std::string tag;
    for (const auto& [name, value] : answer_.headers)
      if (name == "ETag") tag = value;
    if (!tag.empty() && answer_.status == 200 && range_field == request.end()) {
      // The engine asks again with the validator it holds: the same bytes
      // need not travel (nor be decoded again by the page's frame).
      auto held = request.find(http::field::if_none_match);
      if (held != request.end() && IfNoneMatchHolds(View(held->value()), tag)) {
        bool fresh = answer_.fresh_for_run;
        answer_ = ResourceResponse();
        StartHead(304, keep_alive);
        AddField(&head_, "ETag", tag);
        AddCachingHeaders(&head_, true, fresh);
        head_.append("\r\n");
        SendMemory(nullptr, 0);
        return;
      }
    }

    uint64_t size = answer_.fd >= 0 ? answer_.fd_size : answer_.body_size();
    StartHead(answer_.status, keep_alive);
    if (!answer_.mime.empty()) AddField(&head_, "Content-Type", answer_.mime);
    for (const auto& [name, value] : answer_.headers) {
      // Written below from the body itself.
      if (name == "Content-Length") continue;
      AddField(&head_, name, value);
    }
    AddCachingHeaders(&head_, !tag.empty(), answer_.fresh_for_run);
    AddField(&head_, "Content-Length", std::to_string(size));
    head_.append("\r\n");

    if (head_only_) {
      answer_ = ResourceResponse();
      SendMemory(nullptr, 0);
    } else if (answer_.fd >= 0 && size <= kReadWholeUpTo) {
      // A small file goes out with its head in one send. A file that shrank
      // meanwhile gives the bytes that were there: the connection ends
      // after them, as the length it announced is not met.
      small_.resize(size);
      size_t got = 0;
      while (got < size) {
        ssize_t n = pread(answer_.fd, small_.data() + got, size - got, static_cast<off_t>(answer_.fd_offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < size) close_after_ = true;
      answer_ = ResourceResponse();
      SendMemory(small_.data(), got);
    } else if (answer_.fd >= 0) {
      file_offset_ = answer_.fd_offset;
      file_left_ = size;
      SendHeadThenFile();
    } else {
      // Compiled-in bytes, an archive entry (answer_.pin keeps the archive
      // until sent) or owned bytes.
      SendMemory(answer_.body(), answer_.body_size());
    }
  }

  void StartHead(int status, bool keep_alive) {
    close_after_ = !keep_alive;
    head_.clear();
    head_.append("HTTP/1.1 ");
    head_.append(std::to_string(status));
    head_.push_back(' ');
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head_.append(reason.data(), reason.size());
    head_.append("\r\n");
    AddField(&head_, "Date", DateNow());
    if (!keep_alive)
      AddField(&head_, "Connection", "close");
    else if (http10_)
      AddField(&head_, "Connection", "keep-alive");
  }

  void SendEmpty(int status, bool keep_alive, bool parsed) {
    if (!parsed) http10_ = false;
    StartHead(status, keep_alive);
    AddField(&head_, "Content-Length", "0");
    head_.append("\r\n");
    SendMemory(nullptr, 0);
  }

  // A completion handler: an error ends the connection, else next goes on.
  auto OrClose(void (Connection::*next)()) {
    return [self = shared_from_this(), next](const error_code& ec, auto&&...) {
      if (ec)
        self->Close();
      else
        ((*self).*next)();
    };
  }

  // The head and a body from memory in one gathered write.
  void SendMemory(const uint8_t* body, size_t size) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_), asio::buffer(body, head_only_ ? 0 : size)};
    asio::async_write(socket_, parts, OrClose(&Connection::Finished));
  }

  // The head with "more to come" (it leaves in the body's first segment),
  // then the file.
  void SendHeadThenFile() {
    ssize_t n = ::send(socket_.native_handle(), head_.data(), head_.size(), MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(head_.size())) {
      SendFile();
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      Close();
      return;
    }
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    asio::async_write(socket_, asio::buffer(head_.data() + sent, head_.size() - sent), OrClose(&Connection::SendFile));
  }

  // Sends the file until it is done or the socket is full, then waits until
  // the socket takes more and goes on. Nothing bounds the bytes a socket may
  // hold unsent beyond its send buffer: a call queues up to that buffer, and
  // most of a large file then goes out as the reader acknowledges it, with
  // one or two wake-ups of this thread per answer. A small bound kept this
  // thread sending as the window opened, at some fifty wake-ups per 5 MiB
  // answer and twice the processor time of a server that sends the same way.
  void SendFile() {
    if (closed_) return;
    int out = socket_.native_handle();
    while (file_left_ > 0) {
      off_t offset = static_cast<off_t>(file_offset_);
      size_t asked = std::min<uint64_t>(file_left_, kMostPerSendfile);
      ssize_t n = ::sendfile(out, answer_.fd, &offset, asked);
      if (n > 0) {
        file_offset_ += static_cast<uint64_t>(n);
        file_left_ -= static_cast<uint64_t>(n);
        Touch();
        // Less than asked: the socket is full, and one more call would
        // only say so. The wait's registration looks at the socket as it
        // is, so a window that opened meanwhile is not missed.
        if (static_cast<size_t>(n) < asked && file_left_ > 0) {
          WaitUntilWritable();
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        WaitUntilWritable();
        return;
      }
      // The reader left, or the file shrank below the length the head
      // announced: the connection cannot go on. A reader gone may have
      // left a SIGPIPE (sendfile has no flag against it) pending on this
      // thread, which blocks it: take it.
      if (n < 0 && errno == EPIPE) DropPendingSigpipe();
      Close();
      return;
    }
    Finished();
  }

  void WaitUntilWritable() { socket_.async_wait(tcp::socket::wait_write, OrClose(&Connection::SendFile)); }

  void Finished() {
    if (closed_) return;
    answer_ = ResourceResponse();
    if (small_.capacity() > kReadWholeUpTo) std::vector<uint8_t>().swap(small_);
    if (close_after_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      Close();
      return;
    }
    Touch();
    ReadHead();
  }

  // Leaves the strangers' list (on the secret shown, or on the end).
  void LeaveStrangers() {
    std::lock_guard<std::mutex> lock(server_->strangers_mutex);
    if (listed_) {
      server_->strangers.erase(stranger_at_);
      listed_ = false;
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    LeaveStrangers();
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    answer_ = ResourceResponse();
  }

  Server* server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Clock::time_point deadline_;
  bool trusted_ = false;  // a request with the secret came
  // Guarded by server_->strangers_mutex.
  std::list<std::weak_ptr<Connection>>::iterator stranger_at_;
  bool listed_ = false;
  bool closed_ = false;
  bool http10_ = false;
  bool head_only_ = false;
  bool close_after_ = false;
  std::string head_;
  std::vector<uint8_t> small_;
  ResourceResponse answer_;
  uint64_t file_offset_ = 0;
  uint64_t file_left_ = 0;
};

void Server::Accept() {
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor->async_accept(loop, [this, &loop](const error_code& ec, tcp::socket peer) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or memory: try again a little later rather than
      // spin on the same error.
      accept_pause->expires_after(std::chrono::milliseconds(100));
      accept_pause->async_wait([this](const error_code& wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    Admit(loop, std::move(peer));
    Accept();
  });
}

// Every new connection starts as a stranger: it takes a place from the
// strangers' budget (the oldest stranger leaves when it is spent) and, when
// the endpoint is at its limit, the place of the oldest stranger. Only
// when every place is held by a connection that showed the secret is a new
// one refused.
void Server::Admit(asio::io_context& loop, tcp::socket peer) {
  bool over_budget;
  {
    std::lock_guard<std::mutex> lock(strangers_mutex);
    over_budget = strangers.size() >= stranger_budget;
  }
  if (over_budget) EvictOldestStranger();
  if (connections.load(std::memory_order_relaxed) >= connection_limit && !EvictOldestStranger()) {
    error_code ignored;
    peer.close(ignored);
    return;
  }
  connections.fetch_add(1, std::memory_order_relaxed);
  int fd = peer.native_handle();
  int one = 1;
  // Best effort: without it the connection still works, only slower.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  error_code ignored;
  peer.native_non_blocking(true, ignored);
  auto connection = std::make_shared<Connection>(this, std::move(peer));
  connection->JoinStrangers();
  asio::post(loop, [connection] { connection->Begin(); });
}

bool Server::EvictOldestStranger() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard<std::mutex> lock(strangers_mutex);
    // A connection being destroyed is skipped: it leaves the list itself.
    for (auto it = strangers.begin(); it != strangers.end(); ++it) {
      oldest = it->lock();
      if (!oldest) continue;
      oldest->MarkEvicted();
      strangers.erase(it);
      break;
    }
  }
  if (!oldest) return false;
  oldest->EndEvicted();
  return true;
}

Server::~Server() {
  for (auto& guard : keep_running) guard.reset();
  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  // No loop runs now. Closing the listening socket and then destroying the
  // loops, the first (which holds the pending accept) first, destroys every
  // pending handler and with it every connection and its socket.
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
  accept_pause.reset();
  acceptor.reset();
  loops.front().reset();
  loops.clear();
}

}  // namespace

struct ResourceEndpoint::Impl {
  mutable std::mutex mutex;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string secret;
};

ResourceEndpoint::ResourceEndpoint() : impl_(std::make_unique<Impl>()) {}

ResourceEndpoint::~ResourceEndpoint() { Stop(); }

bool ResourceEndpoint::Start() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->server) return true;
  auto server = std::make_unique<Server>();
  server->secret = RandomSecret();
  server->connection_limit = ConnectionLimit();
  server->stranger_budget = std::max(1u, std::min(kStrangerBudget, server->connection_limit / 4));
  // One thread with its own loop per processor this process may run on (2
  // to 4): idle connections cost no thread and no wake-up, and a
  // connection's handlers stay on one thread.
  cpu_set_t cpus;
  unsigned threads = 4;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    threads = std::clamp(static_cast<unsigned>(CPU_COUNT(&cpus)), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i) {
    server->loops.push_back(std::make_unique<asio::io_context>(1));
    server->keep_running.push_back(asio::make_work_guard(*server->loops.back()));
  }
  error_code ec;
  server->acceptor.emplace(*server->loops.front());
  server->accept_pause.emplace(*server->loops.front());
  tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  server->acceptor->open(where.protocol(), ec);
  if (!ec) server->acceptor->bind(where, ec);
  if (!ec) server->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  uint16_t port = ec ? 0 : server->acceptor->local_endpoint(ec).port();
  if (ec || port == 0) {
    runtime::LogPrintf("resource endpoint: cannot listen on 127.0.0.1");
    return false;
  }
  server->Accept();
  for (auto& loop : server->loops) {
    server->threads.emplace_back([loop = loop.get()] {
      BlockSigpipe();
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          // An answer that could not be made (out of memory): its
          // connection is gone with the handler; the loop serves on.
          runtime::LogPrintf("resource endpoint: %s", e.what());
        }
      }
    });
  }
  impl_->port = port;
  impl_->secret = server->secret;
  runtime::LogPrintf("resource endpoint: listening on 127.0.0.1:%u (up to %u connections)", static_cast<unsigned>(port),
                     server->connection_limit);
  impl_->server = std::move(server);
  return true;
}

void ResourceEndpoint::Stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    server = std::move(impl_->server);
    impl_->port = 0;
  }
  // Joins the threads and closes every connection.
  server.reset();
}

bool ResourceEndpoint::running() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->server != nullptr;
}

uint16_t ResourceEndpoint::port() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->port;
}

std::string ResourceEndpoint::secret() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->secret;
}

ResourceEndpoint& SharedResourceEndpoint() {
  static ResourceEndpoint* endpoint = new ResourceEndpoint();  // lives until exit
  return *endpoint;
}

bool StartResourceEndpoint() { return SharedResourceEndpoint().Start(); }
void StopResourceEndpoint() { SharedResourceEndpoint().Stop(); }
uint16_t ResourceEndpointPort() { return SharedResourceEndpoint().port(); }
std::string ResourceEndpointSecret() { return SharedResourceEndpoint().secret(); }
const char* ResourceSecretHeaderName() { return kResourceSecretHeader; }

std::string ResourceHostResolverRules() {
  uint16_t port = ResourceEndpointPort();
  if (port == 0) return std::string();
  std::string where = "127.0.0.1:" + std::to_string(port);
  return "MAP quill-marsh " + where + ", MAP quill-marsh-cache " + where;
}

}  // namespace qm::resources
