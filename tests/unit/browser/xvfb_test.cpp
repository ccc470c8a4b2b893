// The launcher in a real X server (Xvfb): it opens its frame, centred, of the
// window class "Quill Marsh", with the start page from the resource endpoint,
// and a screenshot of the frame's area shows the page's pixels rather than
// the black root window; with alpha taken as available, its shadow window
// takes its size from the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "unit/common/temp_folder.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

// Spawns argv with the given environment; stdout and stderr to files (empty:
// /dev/null); `fd3` (when >= 0) becomes descriptor 3 of the child.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out,
            const std::string& err, int fd3 = -1) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs a tool to its end (bounded) and gives its standard output.
std::string RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir,
                    int* status_out = nullptr) {
  fs::path out = dir / "tool.out";
  pid_t pid = Spawn(args, env, out.string(), "");
  if (pid < 0) return {};
  int status = WaitExit(pid, 30s);
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (status_out) *status_out = status;
  return Read(out);
}

bool OnPath(const char* tool) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

class XvfbLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* launcher = std::getenv("QM_LAUNCHER");
    if (!launcher || !fs::exists(launcher)) GTEST_SKIP() << "no launcher built";
    for (const char* tool : {"Xvfb", "import", "convert", "xwininfo", "xprop"})
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
    std::string tmpl = qm::test::TempPath("qm-xvfb-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "out/Release");
    for (const char* d : {"run", "home", "data", "cache", "config", "drives"}) {
      fs::create_directories(root_ / d);
      fs::permissions(root_ / d, fs::perms::owner_all);
    }
    std::error_code ec;
    fs::create_hard_link(launcher, root_ / "out/Release/Quillmarsh.exe", ec);
    if (ec) fs::copy_file(launcher, root_ / "out/Release/Quillmarsh.exe", ec);
    ASSERT_FALSE(ec) << ec.message();

    // A display number of the server's own choosing, written to a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br", "-noreset"},
                  BaseEnv(), "", (root_ / "xvfb.err").string(), fds[1]);
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (poll(&p, 1, 200) > 0) {
        char buf[16];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
      }
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << Read(root_ / "xvfb.err");
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  void TearDown() override {
    if (launcher_ > 0) {
      kill(launcher_, SIGKILL);
      waitpid(launcher_, nullptr, 0);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      if (WaitExit(xvfb_, 10s) == -1) {
        kill(xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
      }
    }
    if (!root_.empty() && !std::getenv("QM_KEEP_TEST_ROOT")) fs::remove_all(root_);
  }

  std::vector<std::string> BaseEnv() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool drop = false;
      for (const char* k :
           {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=", "HOME=", "XDG_DATA_HOME=",
            "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=", "QM_DRIVE_ROOT=", "QTWEBENGINE_REMOTE_DEBUGGING=",
            "QM_REMOTE_DEBUGGING_PORT=", "QM_DNS_SERVERS=", "QM_ARES_SERVERS="})
        drop = drop || v.rfind(k, 0) == 0;
      if (!drop) env.push_back(v);
    }
    return env;
  }

  std::vector<std::string> DisplayEnv() const {
    std::vector<std::string> env = BaseEnv();
    env.push_back("DISPLAY=" + display_);
    return env;
  }

  // Starts the launcher on the display with its folders under root_, the
  // given switches and extra environment entries.
  void StartLauncher(const std::vector<std::string>& switches, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = DisplayEnv();
    const std::pair<const char*, const char*> folders[] = {{"XDG_RUNTIME_DIR", "run"},    {"HOME", "home"},
                                                           {"XDG_DATA_HOME", "data"},     {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_CONFIG_HOME", "config"}, {"QM_DRIVE_ROOT", "drives"}};
    for (const auto& [var, dir] : folders) env.push_back(std::string(var) + "=" + (root_ / dir).string());
    env.push_back("QM_MESSAGE_BOX_AUTO=1");
    if (geteuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    // The launcher's own name lookups go to a closed loopback port.
    env.push_back("QM_DNS_SERVERS=127.0.0.1:1,127.0.0.1:1,127.0.0.1:1,127.0.0.1:1,127.0.0.1:1,127.0.0.1:1,127.0.0.1:1");
    env.push_back("QM_ARES_SERVERS=127.0.0.1:1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> args = {(root_ / "out/Release/Quillmarsh.exe").string()};
    args.insert(args.end(), switches.begin(), switches.end());
    launcher_ = Spawn(args, env, (root_ / "launcher.out").string(), (root_ / "launcher.err").string());
  }

  std::string Tree() const { return RunTool({"xwininfo", "-root", "-tree"}, DisplayEnv(), root_); }

  fs::path root_;
  std::string display_;
  pid_t xvfb_ = -1;
  pid_t launcher_ = -1;
};

TEST_F(XvfbLauncherTest, FrameShowsTheStartPage) {
  StartLauncher({});
  ASSERT_GT(launcher_, 0);

  // The frame: 1024 x 620, centred on the 1280 x 800 screen.
  const std::string geometry = "1024x620+128+90";
  bool shown = WaitFor([&] { return Tree().find(geometry) != std::string::npos; }, 90s);
  ASSERT_TRUE(shown) << Tree() << "\n" << Read(root_ / "out/Release/cache/qm_0.log") << Read(root_ / "launcher.err");

  // Desktop tools find the frame by its window class.
  const std::string tree = Tree();
  std::string frame_line;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" \"Quill Marsh\")") != std::string::npos) frame_line = line;
  }
  ASSERT_FALSE(frame_line.empty()) << tree;
  EXPECT_NE(frame_line.find(geometry), std::string::npos) << frame_line;
  std::istringstream fields_of_line(frame_line);
  std::string id;
  fields_of_line >> id;
  EXPECT_EQ(RunTool({"xprop", "-id", id, "WM_CLASS"}, DisplayEnv(), root_),
            "WM_CLASS(STRING) = \"Quillmarsh.exe\", \"Quill Marsh\"\n");
  // Xvfb has no compositing manager: the frame goes without its shadow
  // window (nothing of the class "VorrelShadowWnd" is made).
  EXPECT_EQ(tree.find("VorrelShadowWnd"), std::string::npos) << tree;

  // The page's pixels: the start page is the dark main page with its pictures
  // and text, the root window black. Poll until the page has painted (bounded).
  const std::string shot = (root_ / "shot.png").string();
  std::string stats;
  bool painted = WaitFor(
      [&] {
        RunTool({"import", "-display", display_, "-window", "root", shot}, DisplayEnv(), root_);
        stats = RunTool({"convert", shot, "-crop", geometry, "+repage", "-format", "%[fx:mean] %k", "info:"},
                        DisplayEnv(), root_);
        std::istringstream f(stats);
        double m = 0;
        long c = 0;
        f >> m >> c;
        return m > 0.03 && c > 50;
      },
      60s);
  EXPECT_TRUE(painted) << stats;
  // The page's own picture is there too: more than one colour.
  std::istringstream fields(stats);
  double mean = 0;
  long colours = 0;
  fields >> mean >> colours;
  EXPECT_GT(colours, 50) << stats;
  // Outside the frame the root stays black.
  std::string outside = RunTool({"convert", shot, "-crop", "100x80+0+0", "+repage", "-format", "%[fx:mean]", "info:"},
                                DisplayEnv(), root_);
  EXPECT_LT(std::strtod(outside.c_str(), nullptr), 0.05) << outside;

  // A quit signal ends it as a normal quit of the message loop would.
  kill(launcher_, SIGTERM);
  int status = WaitExit(launcher_, 60s);
  ASSERT_NE(status, -1) << "did not quit";
  launcher_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The shadow's switches on the launcher's own command line reach the shadow
// window: with alpha taken as available (Xvfb has no compositing manager),
// --shadow-win-size=12 gives a window of the class "VorrelShadowWnd" 12
// pixels larger than the frame on every side (the launcher sets no offset).
TEST_F(XvfbLauncherTest, ShadowTakesItsSizeFromTheCommandLine) {
  StartLauncher({"--shadow-win-size=12"}, {"QM_SHADOW_COMPOSITION=1"});
  ASSERT_GT(launcher_, 0);
  const std::string frame = "1024x620+128+90";
  const std::string shadow = "1048x644+116+78";
  std::string tree;
  bool placed = WaitFor(
      [&] {
        tree = Tree();
        std::istringstream lines(tree);
        for (std::string line; std::getline(lines, line);)
          if (line.find("\"VorrelShadowWnd\")") != std::string::npos && line.find(shadow) != std::string::npos)
            return tree.find(frame) != std::string::npos;
        return false;
      },
      90s);
  EXPECT_TRUE(placed) << tree << "\n" << Read(root_ / "launcher.err");
}

// The splash and the layered main window, through the launcher's own
// switches: the splash (the drawn picture's 360 x 220, centred) comes first
// and draws its frames; with "--test-startup-animation" it stays at least 10 s
// longer; then it is gone and the layered main window ("--disable-shadow-win")
// shows its background picture (1160 x 630, centred) with the companion
// window over it and the page inside.
TEST_F(XvfbLauncherTest, SplashThenLayeredMainWindow) {
  StartLauncher({"--disable-shadow-win", "--test-startup-animation"});
  ASSERT_GT(launcher_, 0);
  const std::string splash = "360x220+460+290";
  const std::string main = "1160x630+60+85";
  auto line_of = [](const std::string& tree, const std::string& cls) {
    std::istringstream lines(tree);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"" + cls + "\")") != std::string::npos) return line;
    return std::string();
  };
  std::string tree;
  ASSERT_TRUE(WaitFor([&] { return !line_of(tree = Tree(), "Quill Marsh Animation").empty(); }, 90s))
      << tree << Read(root_ / "launcher.err");
  auto splash_seen = std::chrono::steady_clock::now();
  EXPECT_NE(line_of(tree, "Quill Marsh Animation").find(splash), std::string::npos) << tree;
  EXPECT_EQ(line_of(tree, "Quill Marsh").find(main), std::string::npos) << "main window before the splash\n" << tree;

  // The splash draws its frames (placeholders in colours of their own).
  const std::string shot = (root_ / "splash.png").string();
  std::string stats;
  EXPECT_TRUE(WaitFor(
      [&] {
        RunTool({"import", "-display", display_, "-window", "root", shot}, DisplayEnv(), root_);
        stats = RunTool({"convert", shot, "-crop", splash, "+repage", "-format", "%[fx:mean]", "info:"}, DisplayEnv(),
                        root_);
        return std::strtod(stats.c_str(), nullptr) > 0.05;
      },
      20s))
      << stats;

  // Then the main window, at its picture's size, and no splash.
  ASSERT_TRUE(WaitFor(
      [&] {
        tree = RunTool({"xwininfo", "-root", "-children"}, DisplayEnv(), root_);
        return line_of(tree, "Quill Marsh").find(main) != std::string::npos &&
               line_of(tree, "InvisibleWindow").find(main) != std::string::npos &&
               line_of(tree, "Quill Marsh Animation").empty();
      },
      90s))
      << tree << Read(root_ / "out/Release/cache/qm_0.log");
  EXPECT_GE(std::chrono::steady_clock::now() - splash_seen, std::chrono::seconds(10));
  // Top-most first: the companion over the picture window.
  EXPECT_LT(tree.find("\"InvisibleWindow\")"), tree.find("\"Quill Marsh\")")) << tree;
  EXPECT_NE(line_of(tree, "Quill Marsh").find("\"雾川行（VRB游戏平台）\""), std::string::npos) << tree;
  EXPECT_NE(line_of(tree, "InvisibleWindow").find("\"InvisibleWindow\":"), std::string::npos) << tree;

  // The picture around the page (its left strip) and the page inside it.
  const std::string main_shot = (root_ / "layered.png").string();
  double strip = 0;
  long colours = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        RunTool({"import", "-display", display_, "-window", "root", main_shot}, DisplayEnv(), root_);
        strip = std::strtod(
            RunTool({"convert", main_shot, "-crop", "100x500+70+150", "+repage", "-format", "%[fx:mean]", "info:"},
                    DisplayEnv(), root_)
                .c_str(),
            nullptr);
        colours =
            std::strtol(RunTool({"convert", main_shot, "-crop", "1024x620+190+86", "+repage", "-format", "%k", "info:"},
                                DisplayEnv(), root_)
                            .c_str(),
                        nullptr, 10);
        return strip > 0.1 && colours > 50;
      },
      60s))
      << strip << " " << colours;

  kill(launcher_, SIGTERM);
  ASSERT_NE(WaitExit(launcher_, 60s), -1) << "did not quit";
  launcher_ = -1;
}

}  // namespace
