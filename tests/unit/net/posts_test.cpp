// The form posts, the JSON report post and the library pass-through against
// the services double's sinks, over HTTPS on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "net/exports_net.h"
#include "net/passthrough.h"
#include "net/routing.h"
#include "net_test_support.h"
#include "runtime/folders.h"
#include "services/services_double.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the form interface the scripts use

namespace fs = std::filesystem;
using qm::net::SetServiceRouting;
using qm::test::ServicesDouble;
using qm::test::TempLauncherTree;

namespace {

class PostTest : public qm::test::ServicesDoubleSuite {
 protected:
  void SetUp() override {
    ServicesDoubleSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tree_.ok());
    file_ = tree_.root() / "report.bin";
    std::ofstream(file_, std::ios::binary) << std::string("payload\0with a NUL", 18);
  }
  void TearDown() override {
    if (d_) d_->ClearScenarios();  // null when the double did not start
  }

  // The one logged request to `path`, parsed by the sink.
  nlohmann::json Only(const std::string& path) {
    auto reqs = d_->Requests(path);
    EXPECT_EQ(reqs.size(), 1u) << path;
    return reqs.empty() ? nlohmann::json::object() : reqs[0];
  }

  static std::string Sink(const std::string& name) { return "https://cdn.quill-marsh.example/sink/" + name; }

  TempLauncherTree tree_;
  fs::path file_;
};

// The parts a sink saw, as "name=text" or "name<filename:size>".
std::vector<std::string> Parts(const nlohmann::json& req) {
  std::vector<std::string> out;
  for (const auto& p : req["parsed"]["parts"]) {
    if (p["filename"].is_string()) {
      out.push_back(p["name"].get<std::string>() + "<" + p["filename"].get<std::string>() + ":" +
                    std::to_string(p["size"].get<int>()) + ">");
    } else {
      out.push_back(p["name"].get<std::string>() + "=" + p["text"].get<std::string>());
    }
  }
  return out;
}

TEST_F(PostTest, FormPostsSendTheirPartsInOrderWithAMatchingLength) {
  const std::string f = file_.string();
  struct Case {
    const char* name;
    std::function<int32_t(const std::string&)> post;
    std::vector<std::string> parts;
    bool expect_off;
  };
  const std::vector<Case> cases = {
      {"file",
       [&](const std::string& u) { return qm_post_file(u.c_str(), f.c_str(), 10); },
       {"sendfile<report.bin:18>", "filename=" + f, std::string("vrbversion=") + qm::runtime::VERSION_STRING},
       true},
      {"upload",
       [&](const std::string& u) { return qm_upload_file(u.c_str(), f.c_str(), 0); },
       {"upload<report.bin:18>", "filename=" + f},
       true},
      {"forslim",
       [&](const std::string& u) {
         return qm_post_forslim(u.c_str(), f.c_str(), "md5x", "dev1", "slim", "1700000000", "tok", 10);
       },
       {"deviceId=dev1", "purpose=slim", "fileMd5=md5x", "time=1700000000", "token=tok", "file<report.bin:18>"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.post(Sink(c.name)), 0);
    nlohmann::json req = Only(std::string("/sink/") + c.name);
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["parsed"]["type"], "multipart/form-data");
    EXPECT_EQ(Parts(req), c.parts);
    EXPECT_EQ(req["parsed"]["declared"], std::to_string(req["parsed"]["length"].get<int>()));
    EXPECT_FALSE(req["headers"].contains("Expect"));
    // Any status but 200 is a failure, also with an empty reply.
    EXPECT_EQ(c.post(Sink(c.name) + "?status=201&empty=1"), -1);
  }
  // The file part carries the bytes of the file, NUL included.
  auto reqs = d_->Requests("/sink/upload");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["parsed"]["parts"][0]["md5"], "1520fc7f706f3a36663868fbee6e1fdb");
}

TEST_F(PostTest, FormPostFailuresAreMinusOne) {
  const std::string f = file_.string();
  EXPECT_EQ(qm_post_file(nullptr, f.c_str(), 5), -1);
  EXPECT_EQ(qm_upload_file(Sink("x").c_str(), nullptr, 5), -1);
  // A missing file sends nothing usable.
  EXPECT_EQ(qm_upload_file(Sink("missing").c_str(), (tree_.root() / "none.bin").c_str(), 5), -1);
  EXPECT_NE(tree_.CountInLog("curl_easy_perform() failed: "), 0);
  // A FIFO or a folder under the file's name is refused at once (the open
  // of a FIFO would wait for a writer), and nothing reaches the service.
  const fs::path fifo = tree_.root() / "fifo.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& odd : {fifo, tree_.root()}) {
    EXPECT_EQ(qm_upload_file(Sink("odd").c_str(), odd.c_str(), 5), -1) << odd;
    EXPECT_EQ(qm_post_forslim(Sink("odd").c_str(), odd.c_str(), "m", "d", "p", "t", "k", 5), -1) << odd;
  }
  EXPECT_TRUE(d_->Requests("/sink/odd").empty());
}

TEST_F(PostTest, TlsFailuresAreRefusedForEveryPost) {
  const std::string f = file_.string();
  for (const std::string& ca : {std::string(), d_->wrong_ca_file()}) {
    SCOPED_TRACE(ca);
    SetServiceRouting(d_->address(), ca);
    d_->ClearLog();
    EXPECT_EQ(qm_post_file(Sink("a").c_str(), f.c_str(), 5), -1);
    EXPECT_EQ(qm_upload_file(Sink("b").c_str(), f.c_str(), 5), -1);
    // Peer verification stays on for this one too.
    EXPECT_EQ(qm_post_forslim(Sink("c").c_str(), f.c_str(), "m", "d", "p", "t", "k", 5), -1);
    EXPECT_EQ(qm_post_to_vexa("127.0.0.1", "{}", 2), 1);
    void* h = qm_curl_easy_init();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_URL, Sink("d").c_str()), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_perform(h), CURLE_PEER_FAILED_VERIFICATION);
    qm_curl_easy_cleanup(h);
    EXPECT_TRUE(d_->Log().empty()) << "a request got through";
  }
}

TEST_F(PostTest, ReportPostBodyAndLengthAlwaysAgree) {
  const char json[] = "{\"a\":1}\0{\"hidden\":2}";
  struct Case {
    int32_t size;
    std::string body;
  };
  // The body stops at the first NUL and never passes the given size.
  for (const Case& c : {Case{7, "{\"a\":1}"}, Case{20, "{\"a\":1}"}, Case{4, "{\"a\""}, Case{0, ""}}) {
    SCOPED_TRACE(c.size);
    d_->ClearLog();
    EXPECT_EQ(qm_post_to_vexa("127.0.0.1", json, c.size), 0);
    nlohmann::json req = Only("/");
    EXPECT_EQ(req["host"], "vexa.quill-marsh.example");
    EXPECT_EQ(req["body"], c.body);
    EXPECT_EQ(req["headers"].value("Content-Length", ""), std::to_string(c.body.size()));
    EXPECT_EQ(req["headers"].value("Content-Type", ""), "application/json ");  // the blank is sent
    EXPECT_EQ(req["headers"].value("Connection", ""), "close");
  }
  // Any reply counts as sent; one that is not 200 reaches the log.
  d_->Scenario(R"({"path":"/","host":"vexa.quill-marsh.example","mode":"fail","status":503,"body":"busy now"})");
  EXPECT_EQ(qm_post_to_vexa("127.0.0.1", "{}", 2), 0);
  EXPECT_EQ(tree_.CountInLog("busy now"), 1);
  // No report, or a size below 0: not sent, and nothing reaches the service.
  d_->ClearLog();
  EXPECT_EQ(qm_post_to_vexa("127.0.0.1", nullptr, 2), 1);
  EXPECT_EQ(qm_post_to_vexa("127.0.0.1", "{}", -1), 1);
  EXPECT_TRUE(d_->Requests("/").empty());
  // Nothing listening, or an address that is none: not sent.
  SetServiceRouting("127.0.0.1:1", d_->ca_file());
  EXPECT_EQ(qm_post_to_vexa("127.0.0.1", "{}", 2), 1);
  EXPECT_EQ(qm_post_to_vexa("not an address", "{}", 2), 1);
  EXPECT_EQ(tree_.CountInLog("vexa connect() failed"), 2);
}

TEST_F(PostTest, OptionsAreReadWithTheWidthOfTheirRange) {
  using qm::net::KindOfOption;
  using qm::net::OptionKind;
  EXPECT_EQ(KindOfOption(CURLOPT_TIMEOUT), OptionKind::kLong);
  EXPECT_EQ(KindOfOption(CURLOPT_URL), OptionKind::kPointer);
  EXPECT_EQ(KindOfOption(CURLOPT_WRITEFUNCTION), OptionKind::kFunction);
  EXPECT_EQ(KindOfOption(CURLOPT_POSTFIELDSIZE_LARGE), OptionKind::kOffset);
  EXPECT_EQ(KindOfOption(CURLOPT_SSLCERT_BLOB), OptionKind::kPointer);
  EXPECT_EQ(KindOfOption(-1), OptionKind::kInvalid);
  EXPECT_EQ(KindOfOption(50000), OptionKind::kInvalid);
}

size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

TEST_F(PostTest, PassThroughPostsWithOptionsOfEveryRange) {
  const std::string body = "0123456789abcdef";
  struct Case {
    const char* name;
    int32_t size_option;  // a long or an off_t option
    int64_t size;
    std::string sent;
  };
  for (const Case& c : {Case{"long", CURLOPT_POSTFIELDSIZE, 4, "0123"},
                        Case{"offset", CURLOPT_POSTFIELDSIZE_LARGE, 10, "0123456789"}}) {
    SCOPED_TRACE(c.name);
    d_->ClearLog();
    void* h = qm_curl_easy_init();
    ASSERT_NE(h, nullptr);
    void* headers = qm_curl_slist_append(nullptr, "Content-Type: application/json");
    std::string reply;
    const std::string url = Sink(c.name);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, c.size_option, c.size), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_TIMEOUT, int64_t{10}), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_perform(h), CURLE_OK);
    int64_t status = 0;
    curl_off_t uploaded = 0;
    char* effective = nullptr;
    EXPECT_EQ(qm_curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
    EXPECT_EQ(qm_curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(uploaded, static_cast<curl_off_t>(c.sent.size()));
    EXPECT_STREQ(effective, url.c_str());
    nlohmann::json req = Only(std::string("/sink/") + c.name);
    EXPECT_EQ(req["body"], c.sent);
    EXPECT_EQ(req["headers"].value("Content-Length", ""), std::to_string(c.sent.size()));
    EXPECT_NE(reply.find("\"length\":" + std::to_string(c.sent.size())), std::string::npos) << reply;
    qm_curl_easy_cleanup(h);
    qm_curl_slist_free_all(headers);
  }
}

TEST_F(PostTest, PassThroughFormsAndGuards) {
  void* post = nullptr;
  void* last = nullptr;
  EXPECT_EQ(qm_curl_formadd(&post, &last, "game", "wcx"), CURL_FORMADD_OK);
  EXPECT_EQ(qm_curl_formadd_file(&post, &last, "log", file_.c_str()), CURL_FORMADD_OK);
  EXPECT_EQ(qm_curl_formadd(&post, &last, nullptr, "x"), CURL_FORMADD_NULL);
  void* h = qm_curl_easy_init();
  ASSERT_NE(h, nullptr);
  // Reset forgets the script's options, never the launcher's routing.
  EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_URL, "https://example.invalid/"), CURLE_OK);
  qm_curl_easy_reset(h);
  EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_URL, Sink("form").c_str()), CURLE_OK);
  EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_HTTPPOST, post), CURLE_OK);
  std::string sink;
  EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
  EXPECT_EQ(qm_curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink), CURLE_OK);
  // The launcher's own options stay its own.
  for (int32_t option : {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_CONNECT_TO, CURLOPT_CAINFO,
                         CURLOPT_SSL_CTX_FUNCTION, CURLOPT_PROTOCOLS_STR}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(qm_curl_easy_setopt(h, option, static_cast<void*>(nullptr)), CURLE_BAD_FUNCTION_ARGUMENT);
  }
  EXPECT_EQ(qm_curl_easy_perform(h), CURLE_OK);
  nlohmann::json req = Only("/sink/form");
  EXPECT_EQ(Parts(req), (std::vector<std::string>{"game=wcx", "log<report.bin:18>"}));
  qm_curl_easy_cleanup(h);
  qm_curl_formfree(post);

  // A null or unknown handle never reaches the library.
  EXPECT_EQ(qm_curl_easy_setopt(nullptr, CURLOPT_URL, "x"), 43);
  CURL* foreign = curl_easy_init();
  EXPECT_EQ(qm_curl_easy_setopt(foreign, CURLOPT_URL, "x"), 43);
  EXPECT_EQ(qm_curl_easy_perform(foreign), 43);
  curl_easy_cleanup(foreign);
  int64_t code = 0;
  EXPECT_EQ(qm_curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), 43);  // cleaned up above
  EXPECT_EQ(qm_curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
}

// Lists and forms the pass-through never handed out, or already freed, are
// refused: never appended to, added to or freed by the library.
TEST_F(PostTest, PassThroughRefusesListsAndFormsItNeverGaveOut) {
  // The library's own list and form stand for foreign pointers: freeing them
  // through the exports would leave them dangling here (ASan sees that).
  curl_slist* foreign_list = curl_slist_append(nullptr, "X-Foreign: 1");
  curl_httppost* foreign_post = nullptr;
  curl_httppost* foreign_last = nullptr;
  ASSERT_EQ(
      curl_formadd(&foreign_post, &foreign_last, CURLFORM_COPYNAME, "a", CURLFORM_COPYCONTENTS, "b", CURLFORM_END),
      CURL_FORMADD_OK);
  qm_curl_slist_free_all(foreign_list);
  EXPECT_EQ(qm_curl_slist_append(foreign_list, "X-More: 1"), nullptr);
  EXPECT_STREQ(foreign_list->data, "X-Foreign: 1");
  EXPECT_EQ(foreign_list->next, nullptr);
  qm_curl_formfree(foreign_post);
  void* post = foreign_post;
  void* last = foreign_last;
  EXPECT_EQ(qm_curl_formadd(&post, &last, "c", "d"), CURL_FORMADD_INCOMPLETE);
  EXPECT_EQ(foreign_last->next, nullptr);
  // A form of ours with another last part is refused too.
  void* mine = nullptr;
  void* mine_last = nullptr;
  ASSERT_EQ(qm_curl_formadd(&mine, &mine_last, "k", "v"), CURL_FORMADD_OK);
  void* wrong_last = foreign_last;
  EXPECT_EQ(qm_curl_formadd(&mine, &wrong_last, "k2", "v2"), CURL_FORMADD_INCOMPLETE);
  ASSERT_EQ(qm_curl_formadd(&mine, &mine_last, "k2", "v2"), CURL_FORMADD_OK);
  qm_curl_formfree(mine);
  // A list of ours frees once; its head is unknown afterwards.
  void* list = qm_curl_slist_append(nullptr, "A: 1");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(qm_curl_slist_append(list, "B: 2"), list);
  qm_curl_slist_free_all(list);
  EXPECT_EQ(qm_curl_slist_append(list, "C: 3"), nullptr);
  curl_slist_free_all(foreign_list);
  curl_formfree(foreign_post);
}

}  // namespace
