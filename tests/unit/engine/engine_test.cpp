// The engine layer in this process, offscreen: settings reach the engine
// and the profile, GUI-thread hand-offs, self-answering message boxes.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTimer>
#include <QWebEngineProfile>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/gui_thread.h"
#include "engine/message_box.h"
#include "unit/common/temp_folder.h"

namespace {

class TestApp : public qm::engine::EngineApp {
 public:
  void OnBeforeCommandLineProcessing(const std::string& process_type, qm::engine::EngineCommandLine& cl) override {
    seen_type = process_type;
    cl.AppendSwitch("no-proxy-server");
  }
  void OnContextInitialized(QWebEngineProfile* profile) override { context_profile = profile; }
  std::string seen_type = "unset";
  QWebEngineProfile* context_profile = nullptr;
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

TEST(EngineTest, StartsWithItsSettingsAndHandsWorkToTheGuiThread) {
  std::string tmpl = qm::test::TempPath("qm-engine-XXXXXX");
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string root = tmpl;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", "0.0.0.0:9999", 1);  // a stray setting is not honoured
  unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  unsetenv("QM_MESSAGE_BOX_AUTO");

  qm::engine::EngineSettings settings;
  settings.cache_path = root + "/cef/";
  settings.user_agent = "VRB";
  settings.log_file = root + "/cef_debug.log";
  settings.log_severity = 3;
  qm::engine::EngineServeHostsFromLoopback({"quill-marsh", "quill-marsh-cache"}, 4321, "X-Secret", "s3");
  qm::engine::EngineAddStartupSwitch("lang=zh-CN");
  TestApp app;
  static char arg0[] = "/x/out/Release/Quillmarsh.exe";
  static char arg1[] = "--test-mode";
  static char* argv[] = {arg0, arg1, nullptr};
  static int argc = 2;
  ASSERT_TRUE(qm::engine::EngineInitialize(argc, argv, settings, &app));

  EXPECT_EQ(app.seen_type, "");
  EXPECT_EQ(app.context_profile, qm::engine::EngineProfile());
  std::string flags = Env("QTWEBENGINE_CHROMIUM_FLAGS");
  EXPECT_NE(flags.find("--no-proxy-server"), std::string::npos) << flags;
  EXPECT_NE(flags.find("--lang=zh-CN"), std::string::npos) << flags;
  EXPECT_NE(
      flags.find("--host-resolver-rules=\"MAP quill-marsh 127.0.0.1:4321, MAP quill-marsh-cache 127.0.0.1:4321\""),
      std::string::npos)
      << flags;
  EXPECT_NE(flags.find("--log-file=" + root + "/cef_debug.log"), std::string::npos) << flags;
  EXPECT_NE(flags.find("--log-level=3"), std::string::npos)
      << "the engine shows fatal messages only, unless asked: " << flags;
  EXPECT_EQ(flags.find("--test-mode"), std::string::npos) << "the program's own switches stay its own";
  // The start page loads in a hidden window: its processes keep their priority.
  EXPECT_NE(flags.find("--disable-renderer-backgrounding"), std::string::npos) << flags;
  EXPECT_EQ(Env("QTWEBENGINE_REMOTE_DEBUGGING"), "");
  EXPECT_TRUE(qm::engine::EngineGlobalCommandLine().HasSwitch("test-mode"));
  EXPECT_TRUE(qm::engine::EngineGlobalCommandLine().HasSwitch("no-proxy-server"));

  QWebEngineProfile* profile = qm::engine::EngineProfile();
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(profile->isOffTheRecord());
  EXPECT_EQ(profile->storageName().toStdString(), "cef");
  EXPECT_EQ(profile->httpUserAgent().toStdString(), "VRB");
  auto bare = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  EXPECT_EQ(bare(profile->persistentStoragePath().toStdString()), root + "/cef");
  EXPECT_EQ(bare(profile->cachePath().toStdString()), root + "/cef/Cache");

  // Boxes answer themselves offscreen, with their first button.
  EXPECT_TRUE(qm::engine::MessageBoxesAnswerThemselves());
  EXPECT_EQ(qm::engine::ShowMessageBoxUtf8("text", "title", 0x10), 1);
  EXPECT_EQ(qm::engine::ShowMessageBoxUtf8("text", "title", 0x04), 6);

  // A worker's call runs on the GUI thread and returns after it ran; work
  // beside the GUI thread leaves its events flowing.
  EXPECT_TRUE(qm::engine::OnGuiThread());
  std::atomic<bool> ran_on_gui{false};
  bool timer_fired = false;
  QTimer::singleShot(0, [&] { timer_fired = true; });
  qm::engine::RunBesideGuiThread([&] {
    EXPECT_FALSE(qm::engine::OnGuiThread());
    qm::engine::RunOnGuiThread([&] { ran_on_gui = qm::engine::OnGuiThread(); });
    EXPECT_TRUE(ran_on_gui.load());
  });
  EXPECT_TRUE(timer_fired);
  int inline_runs = 0;
  qm::engine::RunOnGuiThread([&] { ++inline_runs; });
  EXPECT_EQ(inline_runs, 1);

  // The loop runs until the quit from another thread; later hand-offs from
  // workers are dropped instead of waiting forever.
  std::thread quitter([] { qm::engine::EngineQuitMessageLoop(); });
  EXPECT_EQ(qm::engine::EngineRunMessageLoop(), 0);
  quitter.join();
  EXPECT_TRUE(qm::engine::EngineMessageLoopEnded());
  bool late = false;
  std::thread worker([&] { qm::engine::RunOnGuiThread([&] { late = true; }); });
  worker.join();
  EXPECT_FALSE(late);

  qm::engine::EngineShutdown();
  EXPECT_FALSE(qm::engine::EngineIsInitialized());
  // With the application gone too, a late hand-off (a splash tick, say)
  // must not run on the worker and touch windows that no longer exist.
  std::thread after_shutdown([&] { qm::engine::RunOnGuiThread([&] { late = true; }); });
  after_shutdown.join();
  EXPECT_FALSE(late);
  std::filesystem::remove_all(root);
}

TEST(EngineTest, SubprocessHandOff) {
  static char arg0[] = "q";
  static char type_renderer[] = "--type=renderer";
  static char type_box[] = "--type=message-box";
  static char flags[] = "--flags=4";
  char* browser[] = {arg0, nullptr};
  char* renderer[] = {arg0, type_renderer, nullptr};
  char* box[] = {arg0, type_box, flags, nullptr};
  setenv("QM_MESSAGE_BOX_AUTO", "1", 1);
  EXPECT_EQ(qm::engine::EngineExecuteProcess(1, browser, nullptr), -1);
  EXPECT_EQ(qm::engine::EngineExecuteProcess(2, renderer, nullptr), 0);
  EXPECT_EQ(qm::engine::EngineExecuteProcess(3, box, nullptr), 6);  // Yes/No answers Yes
}
