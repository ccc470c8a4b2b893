// Entry of the launcher: tells the browser process from the engine's
// sub-processes, keeps a second launcher from starting, brings the services
// up in their fixed order, runs the engine's message loop until the quit and
// shuts down.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <QApplication>
#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/crash.h"
#include "app/exports_app.h"
#include "app/startup.h"
#include "browser/browser_client.h"
#include "browser/first_load.h"
#include "browser/hot_patch.h"
#include "browser/launcher_app.h"
#include "browser/lua_bridge.h"
#include "browser/lua_query_handler.h"
#include "browser/updater_event_sink.h"
#include "channel/channel.h"
#include "channel/machine_id.h"
#include "engine/engine.h"
#include "engine/gui_thread.h"
#include "engine/message_box.h"
#include "hardware/client_info.h"
#include "hardware/collector.h"
#include "net/authority.h"
#include "net/routing.h"
#include "platform/codepage.h"
#include "platform/crash_guard.h"
#include "platform/named_mutex.h"
#include "platform/network_adapters.h"
#include "platform/path.h"
#include "resources/resource_endpoint.h"
#include "resources/resource_store.h"
#include "runtime/exports_runtime.h"
#include "runtime/folders.h"
#include "runtime/gather.h"
#include "runtime/hooks.h"
#include "runtime/log.h"
#include "runtime/system.h"
#include "scripthost/exports_scripthost.h"
#include "scripthost/script_errors.h"
#include "scripthost/thread_set.h"
#include "windows/animation.h"
#include "windows/exports_window.h"
#include "windows/frame.h"
#include "windows/layered_main.h"
#include "windows/overlays.h"
#include "windows/shadow.h"
#include "windows/window_exports.h"

namespace qm::app {

namespace {

// Message boxes of the runtime, shown on the GUI thread (GBK texts).
int RuntimeMessageBox(const char* text_gbk, const char* title_gbk, unsigned flags) {
  return engine::ShowMessageBoxUtf8(platform::cp::GbkToUtf8(text_gbk ? text_gbk : ""),
                                    platform::cp::GbkToUtf8(title_gbk ? title_gbk : ""), flags);
}

void PrimaryScreenSize(int* width, int* height) {
  *width = 1920;
  *height = 1080;
  engine::RunOnGuiThread([&] {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      *width = screen->geometry().width();
      *height = screen->geometry().height();
    }
  });
}

// SIGTERM, SIGINT and SIGHUP reach the message loop through a pipe it
// watches (the signal's number is the byte written). SIGTERM and SIGHUP are
// how this system ends a session (logoff, shutdown, the terminal going): once
// the loop runs they take the main window's session-end path, which quits
// normally when the pages allow the logoff upload. SIGINT (an interrupt from
// the terminal), a session end the pages keep to themselves, and any signal
// before the loop runs end the loop at once.
int g_quit_pipe[2] = {-1, -1};
bool g_loop_running = false;  // GUI thread

void OnQuitSignal(int signal_number) {
  char c = static_cast<char>(signal_number);
  ssize_t ignored = write(g_quit_pipe[1], &c, 1);
  (void)ignored;
}

void CatchQuitSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// From BecomeBrowserProcess on the signals are caught; a quit asked for before
// the loop runs waits in the pipe.
void PrepareQuitSignals() {
  if (pipe2(g_quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  CatchQuitSignals();
}

void OnQuitSignalRead(int signal_number) {
  runtime::LogPrintf("quit by signal %d", signal_number);
  if (g_loop_running && signal_number != SIGINT && windows::MainWindow() != nullptr && windows::OnSessionEnd()) return;
  engine::EngineQuitMessageLoop();
}

// Once the application object exists the loop watches the pipe.
void WatchQuitSignals() {
  if (g_quit_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(g_quit_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] {
    char buf[16];
    ssize_t n = 0;
    int last = 0;
    while ((n = read(g_quit_pipe[0], buf, sizeof(buf))) > 0) last = static_cast<unsigned char>(buf[n - 1]);
    if (last != 0) OnQuitSignalRead(last);
  });
}

// Test hooks, in test mode only: "qm-test-memo=<slot>:<text>" fills a memo
// slot; "qm-test-crash=main" crashes the main thread once the loop runs,
// "qm-test-crash=worker" a script worker (through the script host when its
// workers exist, with the scripts' util.CrashMe once the util module is loaded;
// else on a guarded thread standing in for one).
void ArmTestHooks(const engine::EngineCommandLine& cl) {
  if (!runtime::GetLaunchState().test_mode) return;
  std::string memo = cl.GetSwitchValue("qm-test-memo");
  size_t colon = memo.find(':');
  if (colon != std::string::npos) {
    SetMemo(LeadingInt(memo.substr(0, colon)), platform::cp::Utf8ToGbk(memo.substr(colon + 1)).c_str());
  }
  std::string crash = cl.GetSwitchValue("qm-test-crash");
  if (crash == "main") {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { CrashMe(); }, Qt::QueuedConnection);
  } else if (crash == "worker") {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
          using qm::scripthost::g_thread_set;
          scripthost::ThreadSet* set = g_thread_set.load();
          if (set && set->accepting() &&
              set->Post(2, nullptr, false, true,
                        "if util and util.CrashMe then util.CrashMe() end "
                        "require('qm_cdef') require('ffi').C.qm_crash_me()",
                        0) == 0) {
            return;
          }
          std::thread([] {
            platform::EnterCrashGuard(-1);
            CrashMe();
          }).detach();
        },
        Qt::QueuedConnection);
  }
}

// Exit code of a launcher whose runtime folder cannot be trusted.
constexpr int kRuntimeFolderRefused = 3;

// The runtime folder (mutex lock, channel endpoints) is missing its privacy:
// someone else may have made it first. Nothing else has started yet; the
// log opens for the one line, and the box gets an application object of its
// own when nothing answers it.
int RefuseRuntimeFolder(int argc, char** argv, const std::string& problem) {
  runtime::AppFolders& folders = runtime::GetAppFolders();
  folders.Init();
  runtime::MakePrivateFolder(folders.CacheFolder());  // the user's alone: logs, gather, downloads
  runtime::OpenLogFile(folders.CacheFolder());
  runtime::LogPrintf("runtime folder refused: %s", problem.c_str());
  std::unique_ptr<QApplication> box_app;
  if (!engine::MessageBoxesAnswerThemselves() && !QCoreApplication::instance()) {
    box_app = std::make_unique<QApplication>(argc, argv);
  }
  engine::ShowMessageBoxUtf8("运行时目录无法使用, 启动失败: " + problem, "错误", 0x10);
  return kRuntimeFolderRefused;
}

// What the start-up steps hand on to each other.
struct StartUp {
  int argc;
  char** argv;
  platform::RuntimeFolderCheck runtime_folder;
  std::string mac;
  engine::EngineSettings engine_settings;
};

// A start-up step that may end the process answers with its exit code.
constexpr int kGoOn = -1;

// Process kind.
void TellProcessKind(const StartUp& s) {
  runtime::GetLaunchState().browser_process = !engine::IsEngineSubprocess(s.argc, s.argv);
}

// First single-instance guard, in the user's runtime folder, which must
// be private to the user.
int GuardFirstInstance(StartUp& s) {
  if (!runtime::GetLaunchState().browser_process) return kGoOn;
  s.runtime_folder = platform::CheckUserRuntimeFolder();
  if (s.runtime_folder.folder.empty()) return RefuseRuntimeFolder(s.argc, s.argv, s.runtime_folder.problem);
  return AcquireInstanceMutex() != 0 ? 1 : kGoOn;
}

// The application object is made by the caller; COM needs no start on this
// system. Engine sub-processes end here.
int EndEngineSubprocess(const StartUp& s, browser::LauncherApp& app) {
  int sub_process_code = engine::EngineExecuteProcess(s.argc, s.argv, &app);
  return sub_process_code >= 0 ? sub_process_code : kGoOn;
}

// Browser process from here on. Writes to closed sockets and pipes fail
// with an error instead of ending the process.
void BecomeBrowserProcess() {
  runtime::GetLaunchState().browser_process = true;
  signal(SIGPIPE, SIG_IGN);
  PrepareQuitSignals();
}

// Second single-instance guard: the message channel. Lower layers reach
// the script errors and the crash memo slots through the hooks set here.
int OpenMessageChannel() {
  int channel = channel::InitMessageChannel();
  channel::SetLaunchAgainCallback(windows::OnLaunchAgain);
  if (channel != 0) return 0;
  channel::SetChannelEventSink(browser::GetUpdaterEventSink());
  runtime::SetScriptErrorHook(scripthost::AddScriptError);
  runtime::SetCrashMemoHook(SetMemo);
  return kGoOn;
}

// Global services.
void StartGlobalServices(StartUp& s) {
  net::NetGlobalInit();
  s.mac = platform::GetMacString();
  channel::SetCryptSalt(s.mac.data(), s.mac.size());
  runtime::SeedThreadRandom();
}

// Folders.
void PrepareFolders() {
  runtime::AppFolders& folders = runtime::GetAppFolders();
  folders.Init();
  if (chdir(platform::ToSystemPath(folders.ProgramFolder()).c_str()) != 0) {
    // The folders are used by their full paths; only relative paths suffer.
  }
  runtime::MakePrivateFolder(folders.CacheFolder());  // the user's alone: logs, gather, downloads
  PrepareCrashCapture();
}

// Log and gather files.
void OpenLogAndGather(const StartUp& s) {
  runtime::AppFolders& folders = runtime::GetAppFolders();
  runtime::SetClientKey(BuildClientKey(s.mac));
  runtime::OpenLogFile(folders.CacheFolder());
  runtime::OpenGatherFile();
  runtime::LogPrintf("mac=%s", s.mac.c_str());
  if (s.runtime_folder.fallback)
    runtime::LogPrintf("no XDG_RUNTIME_DIR, runtime folder %s", s.runtime_folder.folder.c_str());
  runtime::MakeFolderPath(folders.CachePath("cef\\"));
}

// Settings, and where the services are reached (ServiceHosts and
// ServiceCAFile, or their environment overrides for one run). Sockets need
// no start on this system.
void ReadSettingsAndRouting() {
  runtime::ReadSettings();
  net::LoadServiceRouting();
}

// Engine settings.
void PrepareEngineSettings(StartUp& s) {
  runtime::AppFolders& folders = runtime::GetAppFolders();
  engine::EngineSettings& settings = s.engine_settings;
  settings.remote_debugging_port =
      RemoteDebuggingAllowed(engine::EngineGlobalCommandLine()) ? RemoteDebuggingPort() : 0;
  if (settings.remote_debugging_port > 0) WarnOfTestMode(settings.remote_debugging_port);
  settings.cache_path = platform::ToSystemPath(folders.CachePath("cef\\"));
  settings.user_agent = "VRB";
  settings.log_file = platform::ToSystemPath(folders.CachePath("cef_debug.log"));
  settings.log_severity = 3;
}

// The resource table and the external UI archive; the endpoint that
// serves "http://quill-marsh/" and "http://quill-marsh-cache/" to the engine.
void ServeResources() {
  resources::ResourceTable::Construct();
  // Loose UI files may come and go while the launcher runs where there are
  // any (a folder named on the command line, a developer's or a test's; a
  // resource folder with a "ui" folder of its own), and an archive in use
  // takes the compiled-in files' place: then the engine asks for the
  // compiled-in files again at each use and takes nothing an earlier run
  // kept unasked.
  if (!engine::EngineGlobalCommandLine().GetSwitchValue("qm-resource-folder").empty() ||
      runtime::DirExists(runtime::GetAppFolders().ResourcePath("ui\\")) || resources::ActiveUiArchive())
    resources::EndCompiledInFilesStayForTheRun();
  // When an archive or loose files take their place while the launcher runs,
  // the engine's requests carry another generation from then on: what it
  // kept varies by it, so it asks the endpoint again. (Dropping its cache
  // instead would reset its network context, and every later request of the
  // pages shown would fail until they were loaded again.)
  resources::SetUiFilesReplacedHandler(
      [] { engine::EngineSetLoopbackHeader(resources::kUiGenerationHeader, resources::CompiledInGeneration()); });
  if (!resources::StartResourceEndpoint()) return;
  engine::EngineServeHostsFromLoopback({"quill-marsh", "quill-marsh-cache"}, resources::ResourceEndpointPort(),
                                       resources::ResourceSecretHeaderName(), resources::ResourceEndpointSecret());
  engine::EngineAddLoopbackHeader(resources::kUiGenerationHeader, resources::CompiledInGeneration());
}

// The engine sends the service hosts where the transfers go, and accepts a
// refused certificate only from the service authority.
void RouteEngineToServices() {
  if (!net::ServiceAddress().empty()) {
    std::vector<std::string> hosts;
    for (const auto& [kind, host] : net::ServiceHostTable()) hosts.push_back(host);
    engine::EngineMapHosts(hosts, net::ServiceAddress());
  }
  engine::EngineSetCertificateCheck(&net::ChainEndsAtServiceAuthority);
}

// Milliseconds since the start-up began (the log's clock counts seconds).
const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();
long long MsSinceStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count();
}

// The engine starts here, before StartSplash: every window needs the
// application object, which the engine creates.
void StartEngine(StartUp& s, browser::LauncherApp& app) {
  // Nothing shows before the message loop runs (the splash and the window
  // are drawn by it), and the engine's own start (its library, its
  // processes, the profile) comes first: its time goes into the log, where
  // a slow start is read.
  long long begun = MsSinceStart();
  engine::EngineInitialize(s.argc, s.argv, s.engine_settings, &app);
  long long now = MsSinceStart();
  runtime::LogPrintf("start-up: browser engine started in %lld ms (%lld ms after the start)", now - begun, now);
  platform::ReinstallCrashHandlers();
  runtime::SetMessageBoxHook(RuntimeMessageBox);
  runtime::SetScreenSizeProvider(PrimaryScreenSize);
  WatchQuitSignals();
}

// While the compiled-in files stay for the run, a "ui" folder made in the
// resource folder ends that: its loose files take their place at the next
// request, as in a run that started with it.
void WatchForLooseUiFiles() {
  if (!resources::CompiledInFilesStayForTheRun()) return;
  const std::string folder = runtime::GetAppFolders().ResourcePath("");
  auto* watcher = new QFileSystemWatcher(qApp);
  auto check = [watcher, folder] {
    if (!runtime::DirExists(folder + "ui\\")) return false;
    if (resources::LooseUiFilesMayComeAndGo())
      runtime::LogPrintf("loose UI files may come and go from now on: compiled-in files are asked at each use");
    watcher->deleteLater();
    return true;
  };
  if (!watcher->addPath(QString::fromStdString(platform::ToSystemPath(folder)))) {
    watcher->deleteLater();
    return;
  }
  // A folder made before the watch began counts too.
  if (check()) return;
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, watcher, [check] { check(); });
}

// The splash: the opening frames once, then the loop until the first
// load is over; its own thread loads and times the frames.
void StartSplash() {
  std::vector<windows::AnimationSegment> splash;
  splash.emplace_back("ui/animation/logo_new_chuxian/chuxian_%03d.png", 1, 6, false);
  splash.emplace_back("ui/animation/logo_new_xunhuan/xh_%03d.png", 1, 31, true);
  windows::StartAnimation(std::move(splash));
  browser::BrowserClient::SetSplashStopper(&windows::StopAnimation);
}

// Hardware inventory on a thread of its own while start-up goes on (the
// splash keeps animating); the exports that read the record wait for it, so
// the scripts never see it unfilled.
void StartHardwareInventory() {
  // The graphics probe (a child process) waits for the start page's load,
  // which it would slow down, unless a script asks for the record first.
  hardware::HoldStartupProbe(browser::FirstShowBoundMs());
  browser::SetFirstLoadEndHook(&hardware::ReleaseStartupProbe);
  hardware::StartHardwareInformation();
}

// The engine's command line and the start-up switches; then the page
// bridge: the browser client's query handler, and the workers' start-up
// scripts from the resource store.
void ApplySwitchesAndBridge() {
  runtime::LaunchState& state = runtime::GetLaunchState();
  state.command_line = platform::cp::Utf8ToGbk(engine::EngineGlobalCommandLine().GetCommandLineString());
  runtime::LogPrintf("%s", state.command_line.c_str());
  ApplyStartupSwitches(engine::EngineGlobalCommandLine());
  browser::InstallLuaBridge();
}

// At the frame's creation: its minimise commands are followed and, unless
// switched off, the shadow is attached (values out of range keep the
// shadow's own).
void AttachFrameShadow(QWidget* frame) {
  windows::TrackMainWindow(frame);
  const runtime::LaunchState& launch = runtime::GetLaunchState();
  if (launch.disable_shadow_win) return;
  windows::WindowShadow& shadow = windows::FrameShadow();
  shadow.Attach(frame);
  shadow.SetShadowSize(launch.shadow_size);
  shadow.SetShadowDarkness(launch.shadow_darkness);
  shadow.SetShadowOffset(0, 0);
  shadow.SetShadowSharpness(launch.shadow_sharpness);
}

// The application going to the background pauses the animation; coming
// back raises the overlays and goes on.
void OnAppActivation(bool active) {
  if (!active) {
    windows::PauseOverlayAnimation();
    return;
  }
  windows::RaiseOverlays();
  windows::ContinueOverlayAnimation();
}

// The frame's hooks: the shadow, the taskbar exports that serve its tray and
// quit, and the overlays, which go with the main window and close first at
// the quit.
windows::FrameHooks MainFrameHooks() {
  windows::FrameHooks hooks;
  hooks.attach_shadow = &AttachFrameShadow;
  hooks.taskbar_is_hidden = &windows::IsHiddenFromTaskbar;
  hooks.taskbar_show = &windows::ShowInTaskbar;
  hooks.taskbar_hide = &windows::HideFromTaskbar;
  hooks.stop_overlays = &windows::CloseOverlaysForQuit;
  hooks.move_overlays = &windows::MoveOverlays;
  hooks.show_overlays = &windows::ShowOverlays;
  hooks.raise_overlays = &windows::RaiseOverlays;
  hooks.app_activation = &OnAppActivation;
  hooks.full_size = &windows::LayeredFullSize;
  return hooks;
}

// The main window, which creates the browser and the script workers:
// the layered picture window with "disable-shadow-win", else the frame.
void CreateMainWindow() {
  browser::SetPageQueryHandlerFactory(&browser::MakeLuaQueryHandler);
  browser::SetHotPatchThreadStarter(&browser::StartHotPatchThread);
  windows::SetFrameHooks(MainFrameHooks());
  if (!runtime::GetLaunchState().disable_shadow_win) {
    windows::CreateFrameWindow(browser::CreateBrowserInWindow, g_window_width, g_window_height);
    return;
  }
  windows::CreateLayeredMainWindow(browser::CreateBrowserInWindow, g_window_width, g_window_height);
  windows::TrackMainWindow(windows::MainWindow());
}

// The mutex goes 3000 ms from now; the message loop runs until the quit.
void RunMessageLoop() {
  runtime::LogPrintf("start-up: message loop starts %lld ms after the start", MsSinceStart());
  StartReleaseMutexLater(3000);
  CatchQuitSignals();  // again: the browser engine may have set its own
  ArmTestHooks(engine::EngineGlobalCommandLine());
  g_loop_running = true;
  engine::EngineRunMessageLoop();
}

// Shutdown.
void ShutDown() {
  scripthost::g_shutting_down.store(true);
  engine::EngineShutdown();
  resources::StopResourceEndpoint();
}

// Blocks of up to 32 MiB come from the heap, and up to 32 MiB free at a
// heap's top stay mapped. A page's large bridge call makes and frees several
// blocks of one to a few MiB on the GUI thread and on its worker (the text
// in the web channel's forms, its encoded copy, the Lua source, the
// answer); with the C library's defaults each of them was mapped afresh or
// given back at once, and every call paid a page fault per 4 KiB for them
// again. Kept, the next call reuses the same pages. The cost is that a heap
// stays at its high mark, up to 32 MiB above what is in use.
void KeepLargeBlocks() {
  constexpr int kKept = 32 << 20;
  (void)mallopt(M_MMAP_THRESHOLD, kKept);
  (void)mallopt(M_TRIM_THRESHOLD, kKept);
}

// The start-up steps in their order, the loop and the shutdown. A step is
// named by its function; comments elsewhere cite the steps by these names.
int MainRoutine(int argc, char** argv) {
  StartUp s{argc, argv, {}, {}, {}};
  TellProcessKind(s);
  MutexGuard mutex_guard;
  if (int code = GuardFirstInstance(s); code != kGoOn) return code;
  browser::LauncherApp app;
  if (int code = EndEngineSubprocess(s, app); code != kGoOn) return code;
  BecomeBrowserProcess();
  if (int code = OpenMessageChannel(); code != kGoOn) return code;
  StartGlobalServices(s);
  PrepareFolders();
  OpenLogAndGather(s);
  ReadSettingsAndRouting();
  PrepareEngineSettings(s);
  ServeResources();
  RouteEngineToServices();
  StartEngine(s, app);
  WatchForLooseUiFiles();
  StartSplash();
  StartHardwareInventory();
  ApplySwitchesAndBridge();
  CreateMainWindow();
  RunMessageLoop();
  ShutDown();
  return 0;
}

}  // namespace

}  // namespace qm::app

int main(int argc, char** argv) {
  qm::app::KeepLargeBlocks();
  // The main routine runs inside the crash guard: a fault ends the process
  // with -2 after the crash filter.
  qm::platform::EnterCrashGuard(-2);
  int result = qm::app::MainRoutine(argc, argv);
  // Nothing started by the main routine is joined: the channel thread, the
  // workers and the other threads end with the process. Static destructors
  // must not run under their feet, so the process ends here, its files
  // flushed.
  std::fflush(nullptr);
  _exit(result);
}
