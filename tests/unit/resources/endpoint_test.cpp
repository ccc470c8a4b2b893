// The resource endpoint on a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>
#include <vector>

#include "archive_builder.h"
#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/exports_runtime.h"
#include "runtime/log.h"
#include "test_support.h"
#include "unit/resources/idle_crowd.h"

namespace qm::test {
namespace {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Waits up to wait_ms for bytes from the server and appends them to *in;
// false once the server has ended the connection.
bool TakeSome(int fd, std::string* in, int wait_ms = 100) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return true;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  in->append(buf, static_cast<size_t>(n));
  return true;
}

// One request on a fresh connection; reads until the server closes. Bounded
// by a deadline, never by sleeps.
HttpReply Request(uint16_t port, const std::string& raw) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && TakeSome(fd, &in, 200)) {
  }
  close(fd);
  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::string head = in.substr(0, head_end);
  reply.body = in.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() > 12) reply.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      reply.headers[name] = value;
    }
    pos = end + 2;
  }
  return reply;
}

// True when the server ends the connection (end of stream or reset) within
// the time; *more (when given) gets what came before the end.
bool ServerEnds(int fd, std::chrono::milliseconds at_most, std::string* more = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + at_most;
  std::string in;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) ended = !TakeSome(fd, &in);
  if (more) more->append(in);
  return ended;
}

// One answer read from a connection that may hold several.
struct Answer {
  int status = 0;
  std::string head;  // lower case
  std::string body;
};

// Reads `count` answers in order from one connection, keeping what follows
// each for the next; head_only[i]: the i-th answers a HEAD (no body whatever
// its length says). Fewer when the server ends the connection or the
// deadline passes; *rest gets what came after them.
std::vector<Answer> ReadAnswers(int fd, const std::vector<bool>& head_only, std::chrono::milliseconds at_most,
                                std::string* rest) {
  std::vector<Answer> answers;
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + at_most;
  while (answers.size() < head_only.size()) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      Answer a;
      a.head = in.substr(0, head_end);
      for (char& c : a.head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t at = a.head.find("content-length:");
      size_t length = head_only[answers.size()] || at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 15));
      if (in.size() >= head_end + 4 + length) {
        a.status = std::stoi(a.head.substr(9, 3));
        a.body = in.substr(head_end + 4, length);
        in.erase(0, head_end + 4 + length);
        answers.push_back(std::move(a));
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline || !TakeSome(fd, &in)) break;
  }
  if (rest) *rest = in;
  return answers;
}

// Reads one response (head and a Content-Length body) from a connection
// that stays open; status 0 when none came before the deadline or the
// server ended the connection.
int ReadOneResponse(int fd, std::chrono::milliseconds at_most, std::string* body) {
  std::vector<Answer> answers = ReadAnswers(fd, {false}, at_most, nullptr);
  if (answers.empty()) return 0;
  if (body) *body = answers[0].body;
  return answers[0].status;
}

int ConnectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string Compiled(const char* path) {
  const uint8_t* d = nullptr;
  int32_t s = 0;
  std::vector<uint8_t> b;
  resources::LoadResource(path, &d, &s, b);
  return d ? std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(s)) : std::string();
}

class EndpointTest : public ResourceFolders {
 protected:
  void SetUp() override {
    ResourceFolders::SetUp();
    ASSERT_TRUE(endpoint_.Start());
    ASSERT_NE(endpoint_.port(), 0);
    ASSERT_GE(endpoint_.secret().size(), 32u);
  }
  void TearDown() override {
    endpoint_.Stop();
    ResourceFolders::TearDown();
  }
  HttpReply Get(const std::string& host, const std::string& target, const std::string& extra = "",
                bool with_secret = true, const std::string& method = "GET") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (with_secret) raw += std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() + "\r\n";
    raw += extra + "\r\n";
    return Request(endpoint_.port(), raw);
  }

  qm::resources::ResourceEndpoint endpoint_;
};

TEST_F(EndpointTest, ServesBothHostsWithRanges) {
  const std::string page = Compiled("ui/html/main.html");
  const std::string ogg = Compiled("ui/audio/bgm-ku.ogg");
  const std::string png = Compiled("ui/css/images/img_001.png");
  ASSERT_GT(ogg.size(), 200u);
  WriteFile(cache_ / "hotpatch/x.js", "patched();");
  WriteFile(resources_ / "ui/html/a b.html", "spaced");
  WriteFile(root_ / "outside.txt", "secret");
  fs::create_symlink(root_ / "outside.txt", cache_ / "link.js");
  WriteFile(resources_ / "setting.ini", "[Global]");
  WriteFile(resources_ / "ui/css/main.css", "");
  const std::string n = std::to_string(ogg.size());

  struct Case {
    const char* name;
    std::string host, target, range;
    int status;
    std::string body;                            // "" with status 404/403/416
    std::map<std::string, std::string> headers;  // must be present with these values
    std::vector<std::string> absent;             // must be absent
  };
  const Case cases[] = {
      {"page with a query",
       "quill-marsh",
       "/ui/html/main.html?x=1",
       "",
       200,
       page,
       {{"content-type", "text/html"}},
       {"content-range"}},
      {"percent-decoded path", "quill-marsh", "/ui/html/a%20b.html", "", 200, "spaced", {}, {}},
      {"media whole",
       "quill-marsh",
       "/ui/audio/bgm-ku.ogg",
       "",
       200,
       ogg,
       {{"content-type", "audio/ogg"},
        {"accept-ranges", "bytes"},
        {"content-length", n},
        {"content-range", "bytes 0-" + std::to_string(ogg.size() - 1) + "/" + n}},
       {}},
      {"media from 100 on",
       "quill-marsh",
       "/ui/audio/bgm-ku.ogg",
       "bytes=100-",
       206,
       ogg.substr(100),
       {{"content-length", std::to_string(ogg.size() - 100)},
        {"content-range", "bytes 100-" + std::to_string(ogg.size() - 1) + "/" + n}},
       {}},
      {"media middle",
       "quill-marsh",
       "/ui/audio/bgm-ku.ogg",
       "bytes=10-19",
       206,
       ogg.substr(10, 10),
       {{"content-range", "bytes 10-19/" + n}},
       {}},
      {"media whole as a range", "quill-marsh", "/ui/audio/bgm-ku.ogg", "bytes=0-", 200, ogg, {}, {}},
      {"media end clamped", "quill-marsh", "/ui/audio/bgm-ku.ogg", "bytes=5-99999999", 206, ogg.substr(5), {}, {}},
      {"media range past the end",
       "quill-marsh",
       "/ui/audio/bgm-ku.ogg",
       "bytes=99999999-",
       416,
       "",
       {{"content-range", "bytes */" + n}},
       {}},
      {"range on a picture is ignored",
       "quill-marsh",
       "/ui/css/images/img_001.png",
       "bytes=0-9",
       200,
       png,
       {{"content-type", "image/png"}},
       {"content-range", "accept-ranges"}},
      {"svg under its own type",
       "quill-marsh",
       "/ui/kuhtml/css/blur.svg",
       "",
       200,
       Compiled("ui/kuhtml/css/blur.svg"),
       {{"content-type", "image/svg+xml"}},
       {}},
      {"missing resource", "quill-marsh", "/ui/html/none.html", "", 404, "", {}, {}},
      {"empty loose file", "quill-marsh", "/ui/css/main.css", "", 404, "", {}, {}},
      {"row without bytes", "quill-marsh", "/ui/kuphtml/faq", "", 404, "", {}, {}},
      {"cache file",
       "quill-marsh-cache",
       "/hotpatch/x.js",
       "bytes=0-1",
       200,
       "patched();",
       {{"content-type", "application/javascript"}},
       {"content-range"}},
      {"cache missing", "quill-marsh-cache", "/hotpatch/none.js", "", 404, "", {}, {}},
      {"cache link out of the folder", "quill-marsh-cache", "/link.js", "", 404, "", {}, {}},
      {"cache dot-dot", "quill-marsh-cache", "/../outside.txt", "", 404, "", {}, {}},
      {"cache encoded dot-dot", "quill-marsh-cache", "/hotpatch/%2E%2E/%2E%2E/outside.txt", "", 404, "", {}, {}},
      {"cache encoded backslash", "quill-marsh-cache", "/%2E%2E%5Coutside.txt", "", 404, "", {}, {}},
      {"ui dot-dot", "quill-marsh", "/ui/%2E%2E/%2E%2E/outside.txt", "", 404, "", {}, {}},
      {"ui file///", "quill-marsh", "/ui/x/file%2F%2F%2F" + (root_ / "outside.txt").string(), "", 404, "", {}, {}},
      {"ui NUL", "quill-marsh", "/ui/html/main.html%00.png", "", 404, "", {}, {}},
      {"not a UI path", "quill-marsh", "/setting.ini", "", 404, "", {}, {}},
      {"other host", "example.com", "/ui/html/main.html", "", 404, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Get(c.host, c.target, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.headers[name], value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(r.headers.count(name), 0u) << name;
  }
}

// Compiled-in files carry a validator. While they stay for the run the
// engine may keep them, each answer varying by the generation its requests
// carry and the validator naming the build as well as the bytes (a run that
// asks with another build's validator gets the bytes again); a request
// holding the validator gets 304 without the bytes and with the same caching
// headers. Files that may change while the program runs (loose, archive,
// cache) carry none and are kept nowhere.
TEST_F(EndpointTest, CompiledInFilesAnswerTheirValidator) {
  WriteFile(resources_ / "ui/html/loose.html", "loose");
  WriteFile(cache_ / "hotpatch/y.js", "y();");
  const std::string page = Compiled("ui/html/main.html");
  const std::string kept = "max-age=31536000";
  const std::string by_generation = qm::resources::kUiGenerationHeader;
  const std::string generation = qm::resources::CompiledInGeneration();
  EXPECT_EQ(generation.size(), 32u) << generation;
  std::string other_mode_tag;
  // Kept for the run, then (a resource folder named at start, an archive
  // switched in) asked again at each use.
  for (bool stay : {true, false}) {
    if (!stay) resources::EndCompiledInFilesStayForTheRun();
    SCOPED_TRACE(stay ? "kept for the run" : "asked at each use");
    EXPECT_EQ(qm::resources::CompiledInGeneration() == generation, stay);
    HttpReply first = Get("quill-marsh", "/ui/html/main.html");
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.headers["etag"];
    ASSERT_GE(tag.size(), 4u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(tag.find(generation.substr(0, 12)) != std::string::npos, stay) << tag;
    EXPECT_EQ(Get("quill-marsh", "/ui/html/main.html?again=1").headers["etag"], tag) << "the same bytes, the same tag";
    const std::string other = Get("quill-marsh", "/ui/html/about.html").headers["etag"];
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, tag);
    const std::string ogg_tag = Get("quill-marsh", "/ui/audio/bgm-ku.ogg").headers["etag"];
    ASSERT_FALSE(ogg_tag.empty());
    struct Case {
      const char* name;
      std::string host, target, extra;
      int status;
      std::string body;
      bool tagged;
    };
    const Case cases[] = {
        {"no validator held", "quill-marsh", "/ui/html/main.html", "", 200, page, true},
        {"held validator", "quill-marsh", "/ui/html/main.html", "If-None-Match: " + tag + "\r\n", 304, "", true},
        {"weak form of it", "quill-marsh", "/ui/html/main.html", "If-None-Match: W/" + tag + "\r\n", 304, "", true},
        {"in a list", "quill-marsh", "/ui/html/main.html", "If-None-Match: \"x\", " + tag + " \r\n", 304, "", true},
        {"any", "quill-marsh", "/ui/html/main.html", "If-None-Match: *\r\n", 304, "", true},
        {"another file's validator", "quill-marsh", "/ui/html/main.html", "If-None-Match: " + other + "\r\n", 200, page,
         true},
        {"the same bytes' validator of the other mode", "quill-marsh", "/ui/html/main.html",
         "If-None-Match: " + (stay ? std::string("\"x\"") : other_mode_tag) + "\r\n", 200, page, true},
        {"empty value", "quill-marsh", "/ui/html/main.html", "If-None-Match: \r\n", 200, page, true},
        {"a range is always sent", "quill-marsh", "/ui/audio/bgm-ku.ogg",
         "If-None-Match: " + ogg_tag + "\r\nRange: bytes=0-9\r\n", 206, Compiled("ui/audio/bgm-ku.ogg").substr(0, 10),
         true},
        {"loose file", "quill-marsh", "/ui/html/loose.html", "If-None-Match: *\r\n", 200, "loose", false},
        {"cache file", "quill-marsh-cache", "/hotpatch/y.js", "If-None-Match: *\r\n", 200, "y();", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      HttpReply r = Get(c.host, c.target, c.extra);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.headers.count("etag"), c.tagged ? 1u : 0u);
      if (c.tagged && c.status != 206) {
        EXPECT_EQ(r.headers["etag"], tag);
      }
      EXPECT_EQ(r.headers["cache-control"], !c.tagged ? "no-store" : stay ? kept : "no-cache");
      EXPECT_EQ(r.headers["vary"], c.tagged && stay ? by_generation : "");
    }
    other_mode_tag = tag;
  }
}

int g_replaced_calls = 0;
void CountReplaced() { ++g_replaced_calls; }

// An archive switched in while the launcher runs replaces compiled-in files
// under the addresses the engine may hold: from then on compiled-in files
// are asked again at each use, and the engine is told to drop what it kept.
// A switch that fails changes nothing.
TEST_F(EndpointTest, AnArchiveSwitchEndsTheRunLongKeeping) {
  g_replaced_calls = 0;
  qm::resources::SetUiFilesReplacedHandler(&CountReplaced);
  WriteFile(root_ / "broken.resource", "not an archive");
  EXPECT_FALSE(qm::resources::SwitchUiArchive((root_ / "broken.resource").string()));
  EXPECT_EQ(g_replaced_calls, 0);
  EXPECT_EQ(Get("quill-marsh", "/ui/html/about.html").headers["cache-control"], "max-age=31536000");

  WriteFile(root_ / "ui.resource", BuildUiArchive(5, {{"MAIN.HTML", "archived page"}}));
  EXPECT_TRUE(qm::resources::SwitchUiArchive((root_ / "ui.resource").string()));
  qm::resources::SetUiFilesReplacedHandler(nullptr);
  EXPECT_EQ(g_replaced_calls, 1);
  HttpReply archived = Get("quill-marsh", "/ui/html/main.html");
  EXPECT_EQ(archived.body, "archived page");
  EXPECT_EQ(archived.headers["cache-control"], "no-store");
  HttpReply compiled = Get("quill-marsh", "/ui/html/about.html");
  EXPECT_EQ(compiled.body, Compiled("ui/html/about.html"));
  EXPECT_EQ(compiled.headers["cache-control"], "no-cache");
  EXPECT_EQ(compiled.headers.count("vary"), 0u);
}

// Each connection's memory is sized to what a request needs: requests of
// the size a browser sends, with a long address, many headers and a cookie
// at the browser's 4 KiB bound for one (8 KiB in all), are still
// answered whole.
TEST_F(EndpointTest, BrowserSizedRequestsAreAnswered) {
  const std::string page = Compiled("ui/html/main.html");
  ASSERT_FALSE(page.empty());
  const std::string query = "/ui/html/main.html?q=" + std::string(2000, 'q');
  std::string headers;
  for (int i = 0; i < 30; ++i) headers += "X-Header-" + std::to_string(i) + ": " + std::string(60, 'h') + "\r\n";
  const std::string cookie = "Cookie: c=" + std::string(4000, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string target, extra;
  } cases[] = {
      {"long address", query, ""},
      {"many headers", "/ui/html/main.html", headers},
      {"long cookie", "/ui/html/main.html", cookie},
      {"all of them", query, headers + cookie},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Get("quill-marsh", c.target, c.extra);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page);
  }
}

TEST_F(EndpointTest, RefusesRequestsWithoutTheSecret) {
  EXPECT_EQ(Get("quill-marsh", "/ui/html/main.html", "", false).status, 403);
  EXPECT_EQ(
      Get("quill-marsh", "/ui/html/main.html", std::string(qm::resources::kResourceSecretHeader) + ": nope\r\n", false)
          .status,
      403);
  std::string almost = endpoint_.secret();
  almost.back() = almost.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(Get("quill-marsh", "/ui/html/main.html",
                std::string(qm::resources::kResourceSecretHeader) + ": " + almost + "\r\n", false)
                .status,
            403);
  EXPECT_EQ(Get("quill-marsh", "/ui/html/main.html", "", true, "POST").status, 405);
  HttpReply head = Get("quill-marsh", "/ui/html/main.html", "", true, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

// Loose files far larger than one send step (and than the bound on unsent
// bytes per connection) arrive whole and in order, one after another on one
// keep-alive connection, also as a range from the middle of a media file,
// and the connection serves a small answer after them.
TEST_F(EndpointTest, LargeLooseFilesArriveWholeOverOneConnection) {
  std::mt19937 gen(11);
  std::string picture(5u << 20, '\0'), media(3u << 20, '\0');
  for (auto& c : picture) c = static_cast<char>(gen() & 0xff);
  for (auto& c : media) c = static_cast<char>(gen() & 0xff);
  WriteFile(resources_ / "ui/css/images/big.jpg", picture);
  WriteFile(resources_ / "ui/audio/big.ogg", media);
  const std::string secret_line =
      std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() + "\r\n";
  auto request = [&](const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: quill-marsh\r\n" + secret_line + extra + "\r\n";
  };
  const size_t from = (1u << 20) + 7, to = media.size() - 4097;

  int fd = ConnectTo(endpoint_.port());
  ASSERT_GE(fd, 0);
  struct Step {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"picture", request("/ui/css/images/big.jpg", ""), 200, picture},
      {"media range",
       request("/ui/audio/big.ogg", "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\n"), 206,
       media.substr(from, to - from + 1)},
      {"picture again", request("/ui/css/images/big.jpg", ""), 200, picture},
      {"small page after them", request("/ui/html/main.html", ""), 200, Compiled("ui/html/main.html")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(SendAll(fd, step.request));
    std::string body;
    ASSERT_EQ(ReadOneResponse(fd, std::chrono::seconds(20), &body), step.status);
    EXPECT_EQ(body.size(), step.body.size());
    EXPECT_TRUE(body == step.body);
  }
  close(fd);
}

// A local process without the secret crowds the endpoint with connections
// that trickle their headers: requests with the secret are still answered
// at once, the trickling connections are ended after the first-request
// deadline (5 s), a stranger's answered request ends its connection, and the
// engine's own keep-alive connection outlives that deadline.
TEST_F(EndpointTest, AStrangersTricklingConnectionsStarveNothingAndAreEnded) {
  const std::string page = Compiled("ui/html/main.html");
  const std::string secret_line =
      std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() + "\r\n";
  const std::string keep_alive_request =
      "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\n" + secret_line + "\r\n";
  const auto started = std::chrono::steady_clock::now();

  int engine = ConnectTo(endpoint_.port());
  ASSERT_GE(engine, 0);
  std::string body;
  ASSERT_TRUE(SendAll(engine, keep_alive_request));
  ASSERT_EQ(ReadOneResponse(engine, std::chrono::seconds(5), &body), 200);
  EXPECT_EQ(body, page);

  constexpr size_t kCrowd = 1000;
  IdleCrowd crowd(endpoint_.port(), kCrowd);
  ASSERT_EQ(crowd.connected(), kCrowd);
  crowd.StartDripping(std::chrono::milliseconds(500), /*reconnect=*/false, std::chrono::seconds(30));

  // While the crowd trickles, every request with the secret is answered
  // quickly, until the crowd has been ended (bounded in time and count).
  int answered = 0;
  while (crowd.ended_by_server() < kCrowd && answered < 400 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
    auto asked = std::chrono::steady_clock::now();
    HttpReply r = Get("quill-marsh", "/ui/html/main.html");
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(r.status, 200) << "request " << answered;
    EXPECT_EQ(r.body, page);
    EXPECT_LT(took, std::chrono::seconds(2)) << "request " << answered;
    ++answered;
    crowd.WaitUntilEnded(kCrowd, std::chrono::milliseconds(50));
  }
  EXPECT_GE(answered, 10);
  EXPECT_EQ(crowd.ended_by_server(), kCrowd);
  // Not before the deadline: the trickle itself is never refused.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));

  // A stranger's complete request gets its 403 and the connection ends.
  int stranger = ConnectTo(endpoint_.port());
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(SendAll(stranger, "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\n\r\n"));
  EXPECT_EQ(ReadOneResponse(stranger, std::chrono::seconds(5), nullptr), 403);
  EXPECT_TRUE(ServerEnds(stranger, std::chrono::seconds(5)));
  close(stranger);

  // The engine's connection, older than the deadline, still serves.
  ASSERT_TRUE(SendAll(engine, keep_alive_request));
  EXPECT_EQ(ReadOneResponse(engine, std::chrono::seconds(5), &body), 200);
  EXPECT_EQ(body, page);
  close(engine);
}

// A local process without the secret opens connections up to the endpoint's
// limit and renews each one the endpoint ends, while the engine holds many
// keep-alive connections and opens new ones: the strangers take places only
// from their own small budget and give them up first, so every request with
// the secret, old connection or new, is answered. The endpoint runs in a
// child process whose descriptor limit (256) puts its connection limit at
// 192, within the crowd's reach.
TEST_F(EndpointTest, StrangersRenewingConnectionsNeverTakeTheEnginesPlaces) {
  endpoint_.Stop();  // no thread of ours crosses the fork
  int to_parent[2], from_parent[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(from_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_parent[0]);
    close(from_parent[1]);
    rlimit few{256, 256};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    qm::resources::ResourceEndpoint endpoint;
    if (!endpoint.Start()) _exit(3);
    std::string said = std::to_string(endpoint.port()) + " " + endpoint.secret() + "\n";
    if (write(to_parent[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(4);
    char byte;
    while (read(from_parent[0], &byte, 1) > 0) {
    }
    endpoint.Stop();
    _exit(0);
  }
  close(to_parent[1]);
  close(from_parent[0]);
  struct ChildEnds {
    int fd;
    pid_t pid;
    ~ChildEnds() {
      close(fd);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  } child_ends{from_parent[1], child};
  std::string said;
  char c;
  while (read(to_parent[0], &c, 1) == 1 && c != '\n') said.push_back(c);
  close(to_parent[0]);
  size_t space = said.find(' ');
  ASSERT_NE(space, std::string::npos) << said;
  const uint16_t port = static_cast<uint16_t>(std::stoi(said.substr(0, space)));
  const std::string secret_line =
      std::string(qm::resources::kResourceSecretHeader) + ": " + said.substr(space + 1) + "\r\n";
  const std::string page = Compiled("ui/html/main.html");
  const std::string keep_alive_request =
      "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\n" + secret_line + "\r\n";

  // The engine's keep-alive connections, 150 of the 192 places.
  constexpr size_t kEngineConnections = 150;
  std::vector<int> engine;
  for (size_t i = 0; i < kEngineConnections; ++i) {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    engine.push_back(fd);
    ASSERT_TRUE(SendAll(fd, keep_alive_request));
    std::string body;
    ASSERT_EQ(ReadOneResponse(fd, std::chrono::seconds(10), &body), 200) << "engine connection " << i;
  }

  // The stranger: more connections than places, each renewed as soon as the
  // endpoint ends it.
  IdleCrowd crowd(port, 240);
  ASSERT_EQ(crowd.connected(), 240u);
  crowd.StartDripping(std::chrono::milliseconds(50), /*reconnect=*/true, std::chrono::seconds(60));
  ASSERT_TRUE(crowd.WaitUntilEnded(240, std::chrono::seconds(20)));

  // New connections with the secret, as a page's loads and fetches make
  // them, are all answered while the crowd keeps renewing (three more rounds
  // of it at least; bounded in count and time).
  const auto started = std::chrono::steady_clock::now();
  int answered = 0;
  while ((answered < 80 || crowd.ended_by_server() < 4 * 240) && answered < 20000 &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
    HttpReply r = Request(
        port, "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\nConnection: close\r\n" + secret_line + "\r\n");
    ASSERT_EQ(r.status, 200) << "new connection " << answered << ", crowd ended " << crowd.ended_by_server();
    EXPECT_EQ(r.body, page);
    ++answered;
  }
  EXPECT_GE(crowd.ended_by_server(), 4u * 240) << answered << " answered";

  // The engine's older connections kept their places.
  for (size_t i = 0; i < engine.size(); ++i) {
    ASSERT_TRUE(SendAll(engine[i], keep_alive_request)) << "engine connection " << i;
    std::string body;
    EXPECT_EQ(ReadOneResponse(engine[i], std::chrono::seconds(10), &body), 200) << "engine connection " << i;
    EXPECT_EQ(body, page);
    close(engine[i]);
  }
}

// What a connection does after each answer follows its requests: several
// requests sent at once are answered in order (a HEAD of a large file with
// its length and no body), HTTP/1.0 keeps the connection only when asked, a
// request with a body this endpoint does not read ends it, and so does a
// head beyond the 16 KiB bound (431); a head just within it is answered.
TEST_F(EndpointTest, EachConnectionFollowsItsRequests) {
  const std::string page = Compiled("ui/html/main.html");
  WriteFile(resources_ / "ui/css/images/large.jpg", std::string(1u << 20, 'p'));
  const std::string secret_line =
      std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() + "\r\n";
  auto request = [&](const std::string& line, const std::string& extra) {
    return line + "\r\nHost: quill-marsh\r\n" + secret_line + extra + "\r\n";
  };
  const std::string get = request("GET /ui/html/main.html HTTP/1.1", "");
  const std::string filler = "X-Filler: " + std::string(15 * 1024, 'f') + "\r\n";
  const std::string too_much = "X-Filler: " + std::string(17 * 1024, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::vector<bool> head_only;
    std::vector<int> statuses;
    bool ends;
    std::string in_last_head;  // a field the last answer's head must carry
  } cases[] = {
      {"three at once",
       get + request("HEAD /ui/css/images/large.jpg HTTP/1.1", "") + get,
       {false, true, false},
       {200, 200, 200},
       false,
       ""},
      {"HTTP/1.0", request("GET /ui/html/main.html HTTP/1.0", ""), {false}, {200}, true, ""},
      {"HTTP/1.0 keep-alive",
       request("GET /ui/html/main.html HTTP/1.0", "Connection: keep-alive\r\n"),
       {false},
       {200},
       false,
       "connection: keep-alive"},
      {"close asked",
       request("GET /ui/html/main.html HTTP/1.1", "Connection: close\r\n"),
       {false},
       {200},
       true,
       "connection: close"},
      {"a body not read",
       request("POST /ui/html/main.html HTTP/1.1", "Content-Length: 5\r\n") + "x=1&y" + get,
       {false},
       {405},
       true,
       ""},
      {"head within the bound", request("GET /ui/html/main.html HTTP/1.1", filler), {false}, {200}, false, ""},
      {"head beyond the bound", request("GET /ui/html/main.html HTTP/1.1", too_much), {false}, {431}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectTo(endpoint_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.sent));
    std::string rest;
    std::vector<Answer> answers = ReadAnswers(fd, c.head_only, std::chrono::seconds(10), &rest);
    ASSERT_EQ(answers.size(), c.statuses.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, c.statuses[i]) << i;
      if (c.statuses[i] == 200 && !c.head_only[i]) {
        EXPECT_TRUE(answers[i].body == page) << i;
      }
      if (c.head_only[i]) {
        EXPECT_NE(answers[i].head.find("content-length: 1048576"), std::string::npos) << answers[i].head;
      }
    }
    if (!c.in_last_head.empty()) {
      EXPECT_NE(answers.back().head.find(c.in_last_head), std::string::npos) << answers.back().head;
    }
    if (c.ends) {
      // Nothing after the last answer (what followed a body is no request).
      EXPECT_TRUE(ServerEnds(fd, std::chrono::seconds(5), &rest));
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_EQ(rest, "");
      // Still serving.
      ASSERT_TRUE(SendAll(fd, get));
      std::string body;
      EXPECT_EQ(ReadOneResponse(fd, std::chrono::seconds(10), &body), 200);
      EXPECT_TRUE(body == page);
    }
    close(fd);
  }
}

// Connections to readers that take nothing of a large file (their sockets
// full, more of them than the endpoint has threads) hold up no other
// connection: small answers and a large one to a reading client come at
// once; the slow readers then get their whole files.
TEST_F(EndpointTest, ReadersThatTakeNothingHoldUpNoOtherConnection) {
  std::mt19937 gen(5);
  std::string picture(5u << 20, '\0');
  for (auto& c : picture) c = static_cast<char>(gen() & 0xff);
  WriteFile(resources_ / "ui/css/images/big.jpg", picture);
  const std::string page = Compiled("ui/html/main.html");
  const std::string big_request = "GET /ui/css/images/big.jpg HTTP/1.1\r\nHost: quill-marsh\r\n" +
                                  std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() +
                                  "\r\n\r\n";
  constexpr int kSlow = 12;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint_.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(SendAll(fd, big_request));
    slow.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    HttpReply r = Get("quill-marsh", "/ui/html/main.html");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == page) << i;
  }
  HttpReply fast = Get("quill-marsh", "/ui/css/images/big.jpg");
  EXPECT_EQ(fast.status, 200);
  EXPECT_TRUE(fast.body == picture);
  for (int fd : slow) {
    std::string body;
    EXPECT_EQ(ReadOneResponse(fd, std::chrono::seconds(20), &body), 200);
    EXPECT_TRUE(body == picture);
    close(fd);
  }
}

// Readers that leave in the middle of a large file (closing with its bytes
// unread) end only their own connections: the endpoint, and the process it
// runs in, go on serving. Nothing here ignores SIGPIPE, as a process
// embedding the endpoint need not.
TEST_F(EndpointTest, ReadersLeavingMidFileEndOnlyTheirConnections) {
  WriteFile(resources_ / "ui/css/images/big.jpg", std::string(5u << 20, 'b'));
  const std::string page = Compiled("ui/html/main.html");
  const std::string big_request = "GET /ui/css/images/big.jpg HTTP/1.1\r\nHost: quill-marsh\r\n" +
                                  std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() +
                                  "\r\n\r\n";
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    int fd = ConnectTo(endpoint_.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, big_request));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[4096];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    if (i % 2) {
      // Half of them reset at once, the rest close with the bytes unread.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
    HttpReply r = Get("quill-marsh", "/ui/html/main.html");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == page);
  }
}

// Stop ends every connection, idle or in the middle of a body, and returns.
TEST_F(EndpointTest, StopEndsEveryConnection) {
  WriteFile(resources_ / "ui/css/images/big.jpg", std::string(5u << 20, 'b'));
  const std::string secret_line =
      std::string(qm::resources::kResourceSecretHeader) + ": " + endpoint_.secret() + "\r\n";
  int idle = ConnectTo(endpoint_.port());
  int sending = ConnectTo(endpoint_.port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(sending, 0);
  ASSERT_TRUE(SendAll(idle, "GET /ui/html/main.html HTTP/1.1\r\nHost: quill-marsh\r\n" + secret_line + "\r\n"));
  ASSERT_EQ(ReadOneResponse(idle, std::chrono::seconds(10), nullptr), 200);
  ASSERT_TRUE(SendAll(sending, "GET /ui/css/images/big.jpg HTTP/1.1\r\nHost: quill-marsh\r\n" + secret_line + "\r\n"));
  // The first bytes of the answer came: the body is under way.
  pollfd p{sending, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  endpoint_.Stop();
  EXPECT_FALSE(endpoint_.running());
  EXPECT_TRUE(ServerEnds(idle, std::chrono::seconds(5)));
  EXPECT_TRUE(ServerEnds(sending, std::chrono::seconds(5)));
  close(idle);
  close(sending);
}

TEST_F(EndpointTest, ServesTheActiveArchive) {
  std::string bytes = BuildUiArchive(5, {{"MAIN.HTML", "archived page"}});
  WriteFile(root_ / "ui.resource", bytes);
  ASSERT_TRUE(qm::resources::SwitchUiArchive((root_ / "ui.resource").string()));
  HttpReply r = Get("quill-marsh", "/ui/html/main.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "archived page");
  r = Get("quill-marsh", "/UI/HTML/MAIN.HTML");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "archived page");
}

// A page may ask for any address (a remote page in a layer with no click):
// the not-found line it leads to is one line of the real log file, without
// the line breaks, escapes or lone lead byte the address carried.
TEST_F(EndpointTest, AddressesCannotForgeLogLines) {
  ASSERT_EQ(runtime::OpenLogFile(cache_.string() + "/"), 1);
  const char* targets[] = {
      "/ui/img/a.png%0D%0A2024-01-01%2000:00:00%20[0]:forged%20line",
      "/ui/img/b.png%1B[2J%1B]0;title%07",
      "/ui/img/c%81%0A2024-01-01%2000:00:00%20[1]:forged",
      "/ui/img/d%D6",
  };
  for (const char* t : targets) EXPECT_EQ(Get("quill-marsh", t).status, 404) << t;
  qm_log_pause();
  std::string text = ReadFile(cache_ / "qm_0.log");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const std::regex line(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[-?\\d\\]:failed to FindResourceByName on ui/img/[^\n]*");
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find("a.png\\r\\n2024-01-01 00:00:00 [0]:forged line"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("b.png\\x1b[2J\\x1b]0;title\\x07"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("c\\x81\\n2024"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("d\\xd6"), std::string::npos) << lines[3];
}

TEST(SharedEndpointTest, RulesNameBothHostsOnThePort) {
  EXPECT_EQ(resources::ResourceHostResolverRules(), "");
  ASSERT_TRUE(resources::StartResourceEndpoint());
  std::string port = std::to_string(resources::ResourceEndpointPort());
  EXPECT_EQ(resources::ResourceHostResolverRules(),
            "MAP quill-marsh 127.0.0.1:" + port + ", MAP quill-marsh-cache 127.0.0.1:" + port);
  EXPECT_STREQ(resources::ResourceSecretHeaderName(), "X-Quill-Marsh-Key");
  EXPECT_EQ(resources::ResourceEndpointSecret(), qm::resources::SharedResourceEndpoint().secret());
  qm::resources::SharedResourceEndpoint().Stop();
}

TEST_F(EndpointTest, RestartGivesANewSecret) {
  std::string first = endpoint_.secret();
  endpoint_.Stop();
  EXPECT_EQ(endpoint_.port(), 0);
  ASSERT_TRUE(endpoint_.Start());
  EXPECT_NE(endpoint_.secret(), first);
  EXPECT_EQ(Get("quill-marsh", "/ui/html/main.html").status, 200);
}

}  // namespace
}  // namespace qm::test
