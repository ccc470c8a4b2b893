// The updater event sink in the real launcher, offscreen: a game updater
// stand-in sends versions, a response, a report, pongs, log and gather lines
// to the running launcher; a listening page hears each as its event, in the
// order sent, with every text as data; the log and gather lines land in the
// launcher's log and gather file as sent, and no text runs as script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/codepage.h"
#include "services/channel/child_process.h"
#include "services/channel/updater_events.h"
#include "unit/common/launcher_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Falls back to "." when QM_SOURCE_DIR is unset, so the jQuery and fixture paths below are then
// taken relative to the working directory.
std::string SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : ".";
}

// Converts the wide texts of the records to UTF-8, so the expected JSON compares with the strings
// parsed from the page's file.
std::string Utf8(const std::u16string& s) { return qm::platform::cp::Utf16ToUtf8(s); }

// The page event each record should raise (none for log and gather lines).
std::optional<json> ExpectedEvent(const qm::channel::ChannelMessage& m) {
  // Any type not listed here, such as log and gather lines, gives no event, so the expected list
  // skips it.
  switch (m.type) {
    case qm::channel::ChannelMessageType::VersionInfo:
      return json{{"msg", "MSG_CB_VERSION"}, {"productId", m.product_id}, {"major", m.major},
                  {"minior", m.minor},       {"others", m.others},        {"str", Utf8(m.wide_text)}};
    case qm::channel::ChannelMessageType::UpdaterResponse:
      return json{{"msg", "MSG_CB_UPDATER_RESPONSE"}, {"productId", m.product_id}, {"success", true}};
    case qm::channel::ChannelMessageType::Report:
      return json{{"msg", "MSG_CB_REPORT"},   {"productId", m.product_id},   {"download", m.download},
                  {"apply", m.apply},         {"miniClient", m.mini_client}, {"errorCode", m.error_code},
                  {"info", Utf8(m.wide_text)}};
    case qm::channel::ChannelMessageType::Pong:
      // An index of -1 marks the updater's pong and gives no index field. Any other index gives a
      // client pong that carries it: index 3 becomes
      // {"msg":"MSG_CB_CLIENT_PONG","productId":...,"index":3}.
      if (m.index == -1) return json{{"msg", "MSG_CB_UPDATER_PONG"}, {"productId", m.product_id}};
      return json{{"msg", "MSG_CB_CLIENT_PONG"}, {"productId", m.product_id}, {"index", m.index}};
    default:
      return std::nullopt;
  }
}

TEST(UpdaterEventsPage, EveryRecordReachesTheListeningPageInOrderAsData) {
  LauncherRoot root;
  // Skips rather than fails when the launcher or jQuery is absent, so machines without them still
  // pass.
  if (!root.ok()) GTEST_SKIP() << "launcher not built";
  fs::path jquery = fs::path(SourceDir()) / "node_modules/jquery/dist/jquery.min.js";
  if (!fs::exists(jquery)) GTEST_SKIP() << "jQuery not installed (tools/setup.sh runs npm ci)";
  fs::path res = fs::path(root.root()) / "res";
  fs::create_directories(res / "ui/js/lib");
  fs::copy(fs::path(SourceDir()) / "tests/pages/updater_events/fixture", res, fs::copy_options::recursive);
  // Copied under the fixed versioned name jquery-2.1.0.min.js, whatever version is installed.
  fs::copy_file(jquery, res / "ui/js/lib/jquery-2.1.0.min.js");
  // The launcher and the stand-in meet in the test's own channel folder.
  std::string channel_dir = root.root() + "/run/channel";
  // Must succeed: a folder left over from an earlier run would make mkdir fail here.
  ASSERT_EQ(mkdir(channel_dir.c_str(), 0700), 0);
  root.SetEnv("QM_CHANNEL_DIR", channel_dir);
  setenv("QM_CHANNEL_DIR", channel_dir.c_str(), 1);

  pid_t pid = root.Start({"--test-mode", "--qm-resource-folder=" + res.string(),
                          "--url=http://quill-marsh/ui/html/updater_events_test.html"});
  ASSERT_GT(pid, 0);
  // The page creates this marker once it listens. Records are sent only after it appears, so none
  // arrives before a listener exists.
  bool listening = LauncherRoot::WaitFor([&] { return fs::exists(root.cache() + "updater_events_listening"); }, 120s);
  ASSERT_TRUE(listening) << root.Log() << root.Err();

  ChildProcess updater({QM_CHANNEL_PEER_PATH, "events", "5"});
  ASSERT_TRUE(updater.started());
  EXPECT_EQ(updater.WaitFor("sent-events", 30s).value_or(""), "sent-events 0");
  EXPECT_EQ(updater.Wait(), 0);
  unsetenv("QM_CHANNEL_DIR");

  std::string file = root.cache() + "updater_events.json";
  // Counts as heard only once the page's file exists and is non-empty.
  bool heard = LauncherRoot::WaitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 60s);
  std::vector<qm::channel::ChannelMessage> sent = UpdaterEventSequence();
  std::string gather_file = root.cache() + "gather";
  // Records 8 and 9 of the sequence are a log line and a gather line for product 6. The gather
  // line is framed as "UpdaterGather=6[" + text + "]".
  std::string last_gather = "UpdaterGather=6[" + sent[9].text + "]";
  bool gathered = LauncherRoot::WaitFor(
      [&] { return LauncherRoot::Read(gather_file).find(last_gather) != std::string::npos; }, 60s);
  // Sampled before SIGINT: kill(pid, 0) shows the process exists, and WaitExit with a zero bound
  // returning -1 shows it has not exited. An exit while the records were handled is thus told
  // apart from the ordered stop that follows.
  bool alive = kill(pid, 0) == 0 && root.WaitExit(pid, 0s) == -1;
  // The launcher is stopped before any ASSERT below can end the test, so a failure never leaves it
  // running.
  kill(pid, SIGINT);
  root.WaitExit(pid, 30s);
  ASSERT_TRUE(heard) << "no events written by the page\n" << root.Log() << root.Err();
  EXPECT_TRUE(alive) << "the launcher ended while handling the records\n" << root.Err();

  // Passing false for exceptions makes malformed text a discarded value instead of a throw.
  json got = json::parse(LauncherRoot::Read(file), nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << LauncherRoot::Read(file);
  json want = json::array();
  for (const qm::channel::ChannelMessage& m : sent) {
    if (auto e = ExpectedEvent(m)) want.push_back(*e);
  }
  // Both the content and the order must match the sent records exactly.
  EXPECT_EQ(got["events"], want) << got.dump(1);
  EXPECT_EQ(got["others"], json::array()) << "a text raised an event of its own";

  std::string log = root.Log();
  // "JSON Error" must be absent, and the log and gather texts must appear verbatim after their
  // "]:[product=6]" prefix.
  EXPECT_EQ(log.find("JSON Error"), std::string::npos) << log;
  EXPECT_NE(log.find("got version: 1.2.3\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]:[product=6]abc\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]:[product=6]" + sent[8].text + "\n"), std::string::npos) << log;

  EXPECT_TRUE(gathered) << LauncherRoot::Read(gather_file);
  std::string gather = LauncherRoot::Read(gather_file);
  // Each gather entry must follow a ']' that ends the line's own prefix.
  EXPECT_NE(gather.find("]UpdaterGather=6[x=1]"), std::string::npos) << gather;
  EXPECT_NE(gather.find("]" + last_gather), std::string::npos) << gather;
}

}  // namespace
