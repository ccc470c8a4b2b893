// The splash, the overlays and the layered main window, in process. Where
// Debian's Xvfb is installed each test runs on a server of its own without a
// compositing manager (the X platform plugin), so window classes, stacking
// and screenshots are checked there too; without it the tests run offscreen
// and check what the windows know of themselves. Frames come from a test
// loader: a path holding "<w>x<h>" is a picture of that size in a colour of
// its own; a path holding "missing" does not load.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QRegularExpression>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/path.h"
#include "resources/resource_image.h"
#include "resources/resource_store.h"
#include "runtime/folders.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "unit/common/temp_folder.h"
#include "unit/common/xvfb_server.h"
#include "windows/animation.h"
#include "windows/exports_window.h"
#include "windows/frame.h"
#include "windows/layered_main.h"
#include "windows/overlays.h"
#include "windows/window_exports.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::windows::AnimationSegment;

namespace {

std::string g_display;

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a tool to its end (bounded) and gives its standard output.
std::string RunTool(std::vector<std::string> args) {
  std::string tmpl = qm::test::TempPath("qm-tool-XXXXXX");
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  std::string out;
  if (rc == 0) {
    auto end = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream f(tmpl);
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
  }
  unlink(tmpl.c_str());
  return out;
}

// Starts a server of our own (no compositing manager) when Xvfb and the
// grab tools are there.
void StartXvfb() {
  if (!OnPath("Xvfb") || !OnPath("xwininfo") || !OnPath("import") || !OnPath("convert")) return;
  g_display = qm::testing::StartOwnXvfb();
}

bool OnX() { return !g_display.empty(); }

std::unique_ptr<QImage> TestFrame(const std::string& path) {
  if (path.find("missing") != std::string::npos) return nullptr;
  QRegularExpressionMatch m = QRegularExpression("(\\d+)x(\\d+)").match(QString::fromStdString(path));
  if (!m.hasMatch()) return nullptr;
  auto image = std::make_unique<QImage>(m.captured(1).toInt(), m.captured(2).toInt(), QImage::Format_ARGB32);
  size_t h = std::hash<std::string>{}(path);
  image->fill(QColor(64 + h % 160, 64 + (h >> 8) % 160, 64 + (h >> 16) % 160));
  return image;
}

QApplication& App() {
  static QApplication* app = [] {
    if (!std::getenv("QM_WINDOWS_OFFSCREEN")) StartXvfb();  // that variable: offscreen even with Xvfb
    if (!OnX()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fprintf(stderr, "windows under test on %s\n", OnX() ? ("Xvfb " + g_display).c_str() : "offscreen");
    static int argc = 1;
    static char arg0[] = "qm_windows_animation_tests";
    static char* argv[] = {arg0, nullptr};
    auto* a = new QApplication(argc, argv);
    qm::windows::SetFrameLoaderForTesting(TestFrame);
    return a;
  }();
  return *app;
}

bool SpinUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs fn on a worker thread while the GUI thread's loop runs (bounded).
bool OnWorker(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done.store(true);
  });
  bool ok = SpinUntil([&] { return done.load(); });
  if (!ok) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

// The window list of the X server, top-most first, and the statistics of a
// screenshot's part ("mean colours").
std::string Children() { return RunTool({"xwininfo", "-display", g_display, "-root", "-children"}); }
size_t LineOf(const std::string& tree, const std::string& cls) { return tree.find("\"" + cls + "\")"); }
std::pair<double, long> ShotStats(const QRect& r) {
  std::string shot = qm::test::TempPath("qm-anim-shot-" + std::to_string(getpid()) + ".png");
  RunTool({"import", "-display", g_display, "-window", "root", shot});
  std::string geometry = std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) +
                         "+" + std::to_string(r.y());
  std::string stats = RunTool({"convert", shot, "-crop", geometry, "+repage", "-format", "%[fx:mean] %k", "info:"});
  unlink(shot.c_str());
  std::istringstream f(stats);
  double mean = 0;
  long colours = 0;
  f >> mean >> colours;
  return {mean, colours};
}

// Frame paths, by pattern.
TEST(FramePath, OneIntegerConversionOnly) {
  struct Case {
    const char* pattern;
    int number;
    const char* path;
  } cases[] = {
      {"ui/animation/logo_new_xunhuan/xh_%03d.png", 7, "ui/animation/logo_new_xunhuan/xh_007.png"},
      {"a/%d.png", 12, "a/12.png"},
      {"a/%i_%%.png", 3, "a/3_%.png"},
      {"a/%5u.png", 42, "a/   42.png"},
      {"a/%s.png", 1, ""},         // not an integer
      {"a/%d_%d.png", 1, ""},      // two conversions
      {"a/plain.png", 1, ""},      // none
      {"a/%n.png", 1, ""},         // never
      {"a/%-3d.png", 1, ""},       // flags other than '0'
      {"a/%1000000d.png", 1, ""},  // an absurd width
      {"a/%", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::windows::FormatFramePath(c.pattern, c.number), c.path) << c.pattern;
  std::string longer(300, 'x');
  EXPECT_EQ(qm::windows::FormatFramePath(longer + "%d", 1).size(), 259u);
  // 258 bytes, then a two-byte GBK character across the cut: left out whole.
  std::string gbk = std::string(258, 'x') + "\xcc\xe1" + "%d";
  EXPECT_EQ(qm::windows::FormatFramePath(gbk, 1), std::string(258, 'x'));
  EXPECT_EQ(qm::windows::FormatFramePath(std::string(257, 'x') + "\xcc\xe1%d", 1), std::string(257, 'x') + "\xcc\xe1");
}

TEST(Segment, OpeningOnceLoopAgainEmptyNever) {
  App();
  AnimationSegment opening("t/8x8/chuxian_%03d.png", 1, 6, false);
  std::vector<std::string> paths;
  while (auto frame = opening.NextFrame()) paths.push_back(opening.path);
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths.front(), "t/8x8/chuxian_001.png");
  EXPECT_EQ(paths.back(), "t/8x8/chuxian_005.png");
  EXPECT_EQ(opening.NextFrame(), nullptr);  // stays over

  AnimationSegment loop("t/8x8/xh_%03d.png", 1, 3, true);
  paths.clear();
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(loop.NextFrame(), nullptr);
    paths.push_back(loop.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"t/8x8/xh_001.png", "t/8x8/xh_002.png", "t/8x8/xh_001.png",
                                             "t/8x8/xh_002.png", "t/8x8/xh_001.png"}));

  for (bool looping : {false, true}) {
    AnimationSegment empty("t/8x8/e_%d.png", 4, 4, looping);
    EXPECT_EQ(empty.NextFrame(), nullptr) << looping;
  }
  // A frame that does not load ends the segment's frames there.
  AnimationSegment broken("t/8x8/missing_%d.png", 1, 3, false);
  EXPECT_EQ(broken.NextFrame(), nullptr);
}

std::vector<std::string> Draws(const std::vector<std::string>& events) {
  std::vector<std::string> draws;
  for (const auto& e : events)
    if (e.rfind("draw ", 0) == 0) draws.push_back(e.substr(5));
  return draws;
}

bool Has(const std::vector<std::string>& events, const std::string& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}

// The splash: centred, first picture after the first tick, opening frames
// once, loop frames until stopped, re-centred for the loop's size; then gone.
TEST(Splash, OpeningThenLoopUntilStopped) {
  App();
  qm::windows::ResetSplashForTesting();
  std::vector<AnimationSegment> segments;
  segments.emplace_back("t/60x40/open_%d.png", 1, 3, false);
  segments.emplace_back("t/90x70/loop_%d.png", 1, 3, true);
  auto started = std::chrono::steady_clock::now();
  qm::windows::StartAnimation(std::move(segments));

  QWidget* splash = nullptr;
  ASSERT_TRUE(SpinUntil([&] { return (splash = qm::windows::SplashWindowForTesting()) != nullptr; }));
  EXPECT_EQ(splash->objectName(), "Quill Marsh Animation");
  EXPECT_EQ(splash->windowTitle(), "Quill Marsh Animation");
  EXPECT_EQ(splash->geometry(), QRect(qm::windows::CentredOnScreen(60, 40), QSize(60, 40)));
  // Shown after a second, with nothing drawn before the first tick.
  ASSERT_TRUE(SpinUntil([&] { return Has(qm::windows::SplashEventsForTesting(), "show"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
  ASSERT_TRUE(SpinUntil([&] { return Draws(qm::windows::SplashEventsForTesting()).size() >= 6; }));
  std::vector<std::string> draws = Draws(qm::windows::SplashEventsForTesting());
  EXPECT_EQ(std::vector<std::string>(draws.begin(), draws.begin() + 6),
            (std::vector<std::string>{"t/60x40/open_2.png", "t/90x70/loop_1.png", "t/90x70/loop_2.png",
                                      "t/90x70/loop_1.png", "t/90x70/loop_2.png", "t/90x70/loop_1.png"}));
  EXPECT_EQ(splash->geometry(), QRect(qm::windows::CentredOnScreen(90, 70), QSize(90, 70)));
  if (OnX()) {
    std::string tree = Children();
    EXPECT_NE(LineOf(tree, "Quill Marsh Animation"), std::string::npos) << tree;
    auto [mean, colours] = ShotStats(splash->geometry());
    EXPECT_GT(mean, 0.1);
  }

  qm::windows::StopAnimation();
  ASSERT_TRUE(SpinUntil([&] { return Has(qm::windows::SplashEventsForTesting(), "end"); }));
  EXPECT_EQ(qm::windows::SplashWindowForTesting(), nullptr);
  std::vector<std::string> events = qm::windows::SplashEventsForTesting();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].rfind("create 60x40", 0), 0u) << events[0];
  EXPECT_EQ(events[1], "show");
  EXPECT_EQ(events[events.size() - 2], "destroy");
  if (OnX()) {
    std::string tree = Children();
    EXPECT_EQ(LineOf(tree, "Quill Marsh Animation"), std::string::npos) << tree;
  }
  // Nothing plays now: the stop is only logged, with the line as it always read.
  static std::vector<std::string> lines;
  lines.clear();
  qm::runtime::SetLogObserverForTesting([](const char* line) { lines.push_back(line); });
  qm::windows::StopAnimation();
  qm::runtime::SetLogObserverForTesting(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"in StopAnimation(), s_ai == NULL!"});
}

TEST(Splash, StopBeforeTheWindowEndsAtTheFirstTick) {
  App();
  qm::windows::ResetSplashForTesting();
  std::vector<AnimationSegment> segments;
  segments.emplace_back("t/20x20/s_%d.png", 1, 9, true);
  qm::windows::StartAnimation(std::move(segments));
  qm::windows::StopAnimation();
  ASSERT_TRUE(SpinUntil([&] { return Has(qm::windows::SplashEventsForTesting(), "end"); }));
  std::vector<std::string> events = qm::windows::SplashEventsForTesting();
  EXPECT_TRUE(Draws(events).empty());
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "show");
  EXPECT_EQ(events[2], "destroy");

  // A first frame that does not load: no window at all.
  qm::windows::ResetSplashForTesting();
  segments.clear();
  segments.emplace_back("t/20x20/missing_%d.png", 1, 9, true);
  qm::windows::StartAnimation(std::move(segments));
  ASSERT_TRUE(SpinUntil([&] { return Has(qm::windows::SplashEventsForTesting(), "end"); }));
  EXPECT_EQ(qm::windows::SplashEventsForTesting(), (std::vector<std::string>{"end"}));
}

// The launch's two segments with the compiled-in frames: the first opening
// frame only sizes the window, so the screen shows opening frames 2 to 5,
// then the looping frames 1 to 30 and again from 1, one a tick.
TEST(Splash, LaunchSegmentsFromTheResources) {
  App();
  fs::path empty = fs::temp_directory_path() / ("qm-splash-" + std::to_string(getpid()));
  fs::create_directories(empty / "bin");
  qm::runtime::GetAppFolders().InitFromExecutablePath(
      qm::platform::FromSystemPath((empty / "bin" / "test.exe").string()));
  qm::runtime::GetAppFolders().SetResourceFolder(qm::platform::FromSystemPath((empty / "res").string()) +
                                                 "\\");  // no loose files
  qm::resources::ResourceTable::Construct();
  qm::windows::SetFrameLoaderForTesting(nullptr);
  qm::windows::ResetSplashForTesting();
  std::vector<AnimationSegment> segments;
  segments.emplace_back("ui/animation/logo_new_chuxian/chuxian_%03d.png", 1, 6, false);
  segments.emplace_back("ui/animation/logo_new_xunhuan/xh_%03d.png", 1, 31, true);
  qm::windows::StartAnimation(std::move(segments));
  ASSERT_TRUE(SpinUntil([] { return Draws(qm::windows::SplashEventsForTesting()).size() >= 36; }));
  qm::windows::StopAnimation();
  ASSERT_TRUE(SpinUntil([] { return Has(qm::windows::SplashEventsForTesting(), "end"); }));
  qm::windows::SetFrameLoaderForTesting(TestFrame);
  fs::remove_all(empty);

  std::vector<std::string> want;
  for (int i = 2; i <= 5; ++i)
    want.push_back(qm::windows::FormatFramePath("ui/animation/logo_new_chuxian/chuxian_%03d.png", i));
  for (int i = 1; i <= 30; ++i)
    want.push_back(qm::windows::FormatFramePath("ui/animation/logo_new_xunhuan/xh_%03d.png", i));
  want.push_back("ui/animation/logo_new_xunhuan/xh_001.png");
  want.push_back("ui/animation/logo_new_xunhuan/xh_002.png");
  std::vector<std::string> events = qm::windows::SplashEventsForTesting();
  std::vector<std::string> draws = Draws(events);
  ASSERT_GE(draws.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(draws.begin(), draws.begin() + static_cast<long>(want.size())), want);
  // The window takes the drawn picture's size.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].rfind("create 360x220+", 0), 0u) << events[0];
}

// The splash's frames are a picture of ours, drawn by the build from an SVG:
// 360 x 220, a rounded card (clear corners) of the pages' background with the
// mark and name on it, the opening fading in and the loop's light moving.
TEST(Splash, FramesAreTheDrawnPicture) {
  App();
  fs::path empty = fs::temp_directory_path() / ("qm-splash-frames-" + std::to_string(getpid()));
  fs::create_directories(empty / "bin");
  qm::runtime::GetAppFolders().InitFromExecutablePath(
      qm::platform::FromSystemPath((empty / "bin" / "test.exe").string()));
  qm::runtime::GetAppFolders().SetResourceFolder(qm::platform::FromSystemPath((empty / "res").string()) +
                                                 "\\");  // no loose files
  qm::resources::ResourceTable::Construct();
  qm::windows::SetFrameLoaderForTesting(nullptr);
  auto opening_first = qm::resources::LoadImageFromResource("ui/animation/logo_new_chuxian/chuxian_001.png");
  auto opening_last = qm::resources::LoadImageFromResource("ui/animation/logo_new_chuxian/chuxian_005.png");
  auto loop_a = qm::resources::LoadImageFromResource("ui/animation/logo_new_xunhuan/xh_005.png");
  auto loop_b = qm::resources::LoadImageFromResource("ui/animation/logo_new_xunhuan/xh_020.png");
  ASSERT_TRUE(opening_first && opening_last && loop_a && loop_b);
  for (const QImage* frame : {opening_first.get(), opening_last.get(), loop_a.get(), loop_b.get()}) {
    EXPECT_EQ(frame->size(), QSize(360, 220));
    EXPECT_TRUE(frame->hasAlphaChannel());
    EXPECT_EQ(qAlpha(frame->pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(frame->pixel(359, 219)), 0);
  }
  // The card: the pages' background colour near its foot, fully drawn once faded in.
  QColor card = opening_last->pixelColor(20, 200);
  EXPECT_EQ(card.alpha(), 255);
  EXPECT_LE(std::abs(card.red() - 0x12) + std::abs(card.green() - 0x16) + std::abs(card.blue() - 0x1f), 12)
      << card.name().toStdString();
  EXPECT_LT(qAlpha(opening_first->pixel(20, 200)), qAlpha(opening_last->pixel(20, 200)));
  // A picture, not a flat square: many colours (the mark's gradient, the
  // name's smoothed strokes).
  std::set<QRgb> colours;
  for (int y = 0; y < 220; y += 2)
    for (int x = 0; x < 360; x += 2) colours.insert(opening_last->pixel(x, y));
  EXPECT_GT(colours.size(), 200u);
  EXPECT_NE(*loop_a, *loop_b);
  qm::windows::SetFrameLoaderForTesting(TestFrame);
  fs::remove_all(empty);
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    qm::windows::ResetFrameForTesting();
    qm::windows::ResetOverlaysForTesting();
    ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
    frame_ = qm::windows::MainWindow();
    frame_->move(200, 150);
    frame_->show();
    ASSERT_TRUE(SpinUntil([&] { return frame_->isVisible(); }));
    qm::windows::FrameHooks hooks;
    hooks.move_overlays = &qm::windows::MoveOverlays;
    hooks.show_overlays = &qm::windows::ShowOverlays;
    hooks.raise_overlays = &qm::windows::RaiseOverlays;
    qm::windows::SetFrameHooks(hooks);
  }
  void TearDown() override {
    qm::windows::ResetOverlaysForTesting();
    qm::windows::SetFrameHooks({});
    qm::windows::ResetFrameForTesting();
  }
  QWidget* frame_ = nullptr;
};

// The logo and the picture: placed by the browser window, moved with it, one
// window each however often they are asked for, above the frame.
TEST_F(OverlayTest, LogoAndPictureFollowTheWindow) {
  ASSERT_TRUE(OnWorker([] { qm_show_logo(40, 30, "t/50x20/logo.png"); }));
  QWidget* logo = qm::windows::LogoOverlayWindow();
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->objectName(), "Quill Marsh Logo");
  EXPECT_EQ(logo->windowTitle(), "Quill Marsh Logo");
  EXPECT_EQ(logo->geometry(), QRect(240, 150 + 30 - 20, 50, 20));  // bottom edge at y
  EXPECT_TRUE(logo->isVisible());
  EXPECT_FALSE(logo->isEnabled());

  ASSERT_TRUE(OnWorker([] { qm_show_logo(60, 80, "t/50x24/logo2.png"); }));
  EXPECT_EQ(qm::windows::LogoOverlayWindow(), logo);
  EXPECT_EQ(logo->geometry(), QRect(260, 150 + 80 - 24, 50, 24));

  ASSERT_TRUE(OnWorker([] { qm_show_pic(100, 100, "t/64x48/pic.png"); }));
  QWidget* pic = qm::windows::PictureOverlayWindow();
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->objectName(), "Quill Marsh Pic");
  EXPECT_EQ(pic->geometry(), QRect(200 + 80, 150 + 80, 64, 48));

  // Moving the main window (the drag strip) moves both.
  ASSERT_TRUE(OnWorker([] { qm_move_cef_window(30, 10); }));
  ASSERT_TRUE(SpinUntil([&] { return logo->pos() == QPoint(290, 160 + 80 - 24); }))
      << logo->pos().x() << "," << logo->pos().y();
  EXPECT_EQ(pic->pos(), QPoint(230 + 80, 160 + 80));

  if (OnX()) {
    qm::windows::ShowMainWindows();  // raises the frame; its owned windows stay above it
    ASSERT_TRUE(SpinUntil([&] { return frame_->size() == QSize(400, 300); }));
    QApplication::processEvents();
    std::string tree;
    ASSERT_TRUE(SpinUntil(
        [&] {
          tree = Children();
          size_t f = LineOf(tree, "Quill Marsh"), l = LineOf(tree, "Quill Marsh Logo"),
                 p = LineOf(tree, "Quill Marsh Pic");
          return f != std::string::npos && l < f && p < f;
        },
        5s))
        << tree;
    auto [mean, colours] = ShotStats(pic->geometry());
    EXPECT_GT(mean, 0.1);
  }

  // A picture that does not load closes the open one.
  ASSERT_TRUE(OnWorker([] { qm_show_pic(1, 1, "t/missing.png"); }));
  EXPECT_EQ(qm::windows::PictureOverlayWindow(), nullptr);
  ASSERT_TRUE(OnWorker([] { qm_close_logo(); }));
  EXPECT_EQ(qm::windows::LogoOverlayWindow(), nullptr);
  ASSERT_TRUE(OnWorker([] { qm_close_logo(); }));  // nothing open: nothing happens
}

// The animation: after its delay one frame a tick, closed after its last
// frame when it does not repeat; paused only while no picture is open.
TEST_F(OverlayTest, AnimationPlaysPausesAndEnds) {
  ASSERT_TRUE(OnWorker([] { qm_play_animation(10, 20, 100, "t/30x30/a_%d.png", 1, 4, true); }));
  QWidget* anim = qm::windows::AnimationOverlayWindow();
  ASSERT_NE(anim, nullptr);
  EXPECT_EQ(anim->objectName(), "Quill Marsh Animation New");
  EXPECT_EQ(anim->geometry(), QRect(210, 170, 30, 30));
  ASSERT_TRUE(SpinUntil([] { return qm::windows::OverlayAnimationTimerActive(); }));

  ASSERT_TRUE(OnWorker([] { qm_show_pic(0, 0, "t/10x10/p.png"); }));
  ASSERT_TRUE(OnWorker([] { qm_pause_animation(); }));
  EXPECT_TRUE(qm::windows::OverlayAnimationTimerActive());  // a picture is open
  ASSERT_TRUE(OnWorker([] { qm_close_pic(); }));
  ASSERT_TRUE(OnWorker([] { qm_pause_animation(); }));
  EXPECT_FALSE(qm::windows::OverlayAnimationTimerActive());
  ASSERT_TRUE(OnWorker([] { qm_continue_animation(); }));
  EXPECT_TRUE(qm::windows::OverlayAnimationTimerActive());

  // Replaced in place by a sequence that ends: the same window, then closed.
  ASSERT_TRUE(OnWorker([] { qm_play_animation(5, 5, 0, "t/20x20/b_%d.png", 1, 3, false); }));
  EXPECT_EQ(qm::windows::AnimationOverlayWindow(), anim);
  EXPECT_EQ(anim->geometry(), QRect(205, 155, 20, 20));
  ASSERT_TRUE(SpinUntil([] { return qm::windows::AnimationOverlayWindow() == nullptr; }, 3s));

  // Stopped: gone at the next tick.
  ASSERT_TRUE(OnWorker([] { qm_play_animation(0, 0, 0, "t/20x20/c_%d.png", 1, 3, true); }));
  ASSERT_NE(qm::windows::AnimationOverlayWindow(), nullptr);
  ASSERT_TRUE(OnWorker([] { qm_stop_animation(); }));
  ASSERT_TRUE(SpinUntil([] { return qm::windows::AnimationOverlayWindow() == nullptr; }, 3s));
}

// x at the smallest integer centres the animation and stops every overlay
// from following the main window.
TEST_F(OverlayTest, DefaultPositionCentresAndStopsFollowing) {
  ASSERT_TRUE(OnWorker([] { qm_show_logo(40, 30, "t/50x20/logo.png"); }));
  ASSERT_TRUE(OnWorker([] { qm_play_animation(INT_MIN, 0, 0, "t/40x40/d_%d.png", 1, 3, true); }));
  QWidget* anim = qm::windows::AnimationOverlayWindow();
  ASSERT_NE(anim, nullptr);
  const QPoint centred = qm::windows::CentredOnScreen(40, 40);
  EXPECT_EQ(anim->geometry(), QRect(centred, QSize(40, 40)));
  QPoint logo_at = qm::windows::LogoOverlayWindow()->pos();
  ASSERT_TRUE(OnWorker([] { qm_move_cef_window(25, 25); }));
  QApplication::processEvents();
  EXPECT_EQ(qm::windows::LogoOverlayWindow()->pos(), logo_at);
  EXPECT_EQ(anim->pos(), centred);
}

// The layered main window: its three windows, its picture and the exports
// that change them.
// The grow-in keeps to its time, 30 ticks of 10 ms from the show: a step
// that comes late (its resize took long to draw) takes every tick that is
// due at once; steps on time take one tick each. The clock is the test's.
// (A desktop with a compositor: without one there is no grow-in.)
TEST(FrameGrowIn, LateStepsTakeTheTicksTheyMissed) {
  App();
  setenv("QM_SHADOW_COMPOSITION", "1", 1);
  qm::windows::ResetFrameForTesting();
  ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
  QWidget* frame = qm::windows::MainWindow();
  static int64_t now = 0;
  qm::windows::SetGrowInClockForTesting([] { return now; });
  struct Case {
    int64_t first_step_at;  // ms after the show
    int first_ticks;
  } cases[] = {{0, 1}, {150, 15}, {299, 29}, {300, 30}, {5000, 30}};
  for (const Case& c : cases) {
    now = c.first_step_at;
    qm::windows::ResetFrameForTesting();
    ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
    frame = qm::windows::MainWindow();
    qm::windows::ShowMainWindows();
    ASSERT_TRUE(SpinUntil([] { return !qm::windows::FrameStateForTesting().grow_ticks.empty(); }));
    EXPECT_EQ(qm::windows::FrameStateForTesting().grow_ticks.front(), c.first_ticks) << c.first_step_at;
    // Later steps with the clock standing still: one tick each, to the end.
    ASSERT_TRUE(SpinUntil([&] { return frame->size() == QSize(400, 300); })) << c.first_step_at;
    std::vector<int> ticks = qm::windows::FrameStateForTesting().grow_ticks;
    EXPECT_EQ(ticks.back(), 30) << c.first_step_at;
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], ticks[i - 1] + 1) << c.first_step_at;
  }
  // A late step in the middle: the rest of the time has passed.
  now = 0;
  qm::windows::ResetFrameForTesting();
  ASSERT_EQ(qm::windows::CreateFrameWindow(nullptr, 400, 300), 0);
  frame = qm::windows::MainWindow();
  qm::windows::ShowMainWindows();
  ASSERT_TRUE(SpinUntil([] { return !qm::windows::FrameStateForTesting().grow_ticks.empty(); }));
  now = 400;
  ASSERT_TRUE(SpinUntil([&] { return frame->size() == QSize(400, 300); }));
  std::vector<int> ticks = qm::windows::FrameStateForTesting().grow_ticks;
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks.back(), 30);
  EXPECT_LT(ticks[ticks.size() - 2], 29);  // the jump, not a tick at a time
  qm::windows::SetGrowInClockForTesting({});
  qm::windows::ResetFrameForTesting();
  unsetenv("QM_SHADOW_COMPOSITION");
}

TEST(LayeredMainWindow, WindowsPictureAndExports) {
  App();
  qm::windows::ResetFrameForTesting();
  qm::windows::ResetLayeredForTesting();
  qm::windows::SetFrameLoaderForTesting([](const std::string& path) -> std::unique_ptr<QImage> {
    if (path == "ui/animation/bg0.png") return TestFrame("t/600x400/bg0");
    if (path == "ui/animation/bg2.png") return TestFrame("t/700x450/bg2");
    return TestFrame(path);
  });
  QWidget* created_in = nullptr;
  static QWidget** created = &created_in;
  ASSERT_EQ(qm::windows::CreateLayeredMainWindow([](QWidget* host) { *created = host; }, 400, 300), 0);
  QWidget* main = qm::windows::MainWindow();
  QWidget* companion = qm::windows::InvisibleWindow();
  QWidget* host = qm::windows::BrowserParentWindow();
  ASSERT_TRUE(main && companion && host);
  EXPECT_EQ(created_in, host);  // the browser is made in the host
  EXPECT_EQ(main->objectName(), "Quill Marsh");
  EXPECT_EQ(main->windowTitle(), QString::fromUtf8("雾川行（VRB游戏平台）"));
  EXPECT_EQ(companion->objectName(), "InvisibleWindow");
  EXPECT_EQ(companion->windowTitle(), "InvisibleWindow");
  EXPECT_EQ(host->objectName(), "CefWindow");
  const QPoint at = qm::windows::CentredOnScreen(600, 400);
  EXPECT_EQ(main->geometry(), QRect(at, QSize(600, 400)));
  EXPECT_EQ(host->geometry(), QRect(130, 1, 400, 300));
  EXPECT_EQ(qm::windows::LayeredFullSize(), QSize(600, 400));
  EXPECT_EQ(qm::windows::FrameStateForTesting().tray_added, 1);

  // The first show grows to the picture's size (start-up hands the frame
  // code that size), the companion on the main window and above it.
  qm::windows::FrameHooks hooks;
  hooks.full_size = &qm::windows::LayeredFullSize;
  qm::windows::SetFrameHooks(hooks);
  qm::windows::ShowMainWindows();
  ASSERT_TRUE(SpinUntil([&] { return main->geometry() == QRect(at, QSize(600, 400)); }));
  ASSERT_TRUE(SpinUntil([&] { return companion->geometry() == main->geometry() && companion->isVisible(); }));
  if (OnX()) {
    QApplication::processEvents();
    std::string tree;
    ASSERT_TRUE(SpinUntil(
        [&] {
          tree = Children();
          size_t m = LineOf(tree, "Quill Marsh"), c = LineOf(tree, "InvisibleWindow");
          return m != std::string::npos && c < m;
        },
        5s))
        << tree;
    // The picture outside the browser's place, drawn on the screen.
    auto [mean, colours] = ShotStats(QRect(at + QPoint(10, 320), QSize(100, 60)));
    EXPECT_GT(mean, 0.1);
  }

  // Another picture keeps the bottom-right corner; the browser goes to the
  // new offsets (the call returns before the window changes).
  ASSERT_TRUE(OnWorker([] { qm_change_picture("ui/animation/bg2.png", 20, 5); }));
  ASSERT_TRUE(SpinUntil([&] { return main->size() == QSize(700, 450); }));
  EXPECT_EQ(main->geometry(), QRect(at.x() + 600 - 700, at.y() + 400 - 450, 700, 450));
  EXPECT_EQ(companion->geometry(), main->geometry());
  EXPECT_EQ(host->geometry(), QRect(20, 5, 400, 300));
  EXPECT_EQ(qm::windows::CefOffset(), QPoint(20, 5));
  const QRect before = main->geometry();
  ASSERT_TRUE(OnWorker([] { qm_change_picture("ui/animation/missing.png", 130, 1); }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(main->geometry(), before);

  ASSERT_TRUE(OnWorker([] { qm_resize_window(650, 420); }));
  EXPECT_EQ(main->size(), QSize(650, 420));
  EXPECT_EQ(static_cast<qm::windows::LayeredPictureWindow*>(main)->canvas().size(), QSize(650, 420));
  ASSERT_TRUE(OnWorker([] { qm_set_window("t/500x380/other.png", 500, 380, 50, 40, 300, 200); }));
  EXPECT_EQ(main->size(), QSize(500, 380));
  EXPECT_EQ(host->geometry(), QRect(50, 40, 300, 200));

  // Off the taskbar takes the companion along.
  ASSERT_TRUE(OnWorker([] { qm_taskbar_hide(); }));
  EXPECT_FALSE(companion->isVisible());
  ASSERT_TRUE(OnWorker([] { qm_taskbar_show(); }));
  EXPECT_TRUE(companion->isVisible());

  // The window's icon from a file: none for a file that is not there.
  bool set = true;
  ASSERT_TRUE(OnWorker([&] { set = qm_change_icon_from_exe("/nonexistent/game.exe"); }));
  EXPECT_FALSE(set);
  fs::path exe = fs::temp_directory_path() / ("qm-icon-" + std::to_string(getpid()) + ".exe");
  std::ofstream(exe) << "MZ";
  ASSERT_TRUE(OnWorker([&] { set = qm_change_icon_from_exe(exe.c_str()); }));
  EXPECT_TRUE(set);
  EXPECT_FALSE(main->windowIcon().isNull());
  fs::remove(exe);

  qm::windows::SetFrameLoaderForTesting(TestFrame);
  qm::windows::SetFrameHooks({});
  qm::windows::ResetLayeredForTesting();
  qm::windows::ResetFrameForTesting();
}

}  // namespace
