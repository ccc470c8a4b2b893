#include "engine/engine.h"

#include <unistd.h>
#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWidget>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/gui_thread.h"
#include "engine/message_box.h"
#include "engine/native_look.h"

namespace qm::engine {

namespace {

QApplication* g_app = nullptr;
QWebEngineProfile* g_profile = nullptr;
std::vector<std::string> g_startup_switches;
std::atomic<bool> g_loop_ended{false};
// A quit asked for before the loop runs (while start-up still pumps events)
// must not be lost: exit() outside exec() does nothing.
std::atomic<bool> g_quit_requested{false};

struct LoopbackHosts {
  std::vector<std::string> hosts;
  uint16_t port = 0;
  QByteArray header, value;
  std::vector<std::pair<QByteArray, QByteArray>> more;  // values guarded by more_mutex
  std::mutex more_mutex;
} g_loopback;

// Host names sent to another address (the services), and the check of the
// certificates the engine refuses.
std::vector<std::pair<std::string, std::string>> g_mapped_hosts;
EngineCertificateCheck g_certificate_check = nullptr;

// Adds the endpoint's secret to every request for its host names.
class SecretHeaderInterceptor : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    std::string host = info.requestUrl().host().toStdString();
    for (const std::string& h : g_loopback.hosts) {
      if (host == h) {
        info.setHttpHeader(g_loopback.header, g_loopback.value);
        std::lock_guard<std::mutex> lock(g_loopback.more_mutex);
        for (const auto& [name, value] : g_loopback.more) info.setHttpHeader(name, value);
        return;
      }
    }
  }
};

// One Chromium switch as the flags variable takes it: values with blanks or
// commas are quoted.
std::string FlagText(const std::string& name_and_value) {
  size_t eq = name_and_value.find('=');
  if (eq == std::string::npos) return "--" + name_and_value;
  std::string value = name_and_value.substr(eq + 1);
  if (value.find_first_of(" ,\t") != std::string::npos && value.front() != '"') value = "\"" + value + "\"";
  return "--" + name_and_value.substr(0, eq) + "=" + value;
}

// Chromium's log levels: 0 info, 1 warning, 2 error, 3 fatal.
// The engine writes no log file here: what it logs goes to the terminal,
// where only fatal messages show (the engine's own default) unless the
// user's QTWEBENGINE_CHROMIUM_FLAGS ask for more with "--log-level=N". The
// errors the launcher meets through the engine (a refused certificate, a
// renderer that ended) it reports itself.
constexpr int kTerminalLogLevel = 3;

// The engine processes' allocator: blocks up to 32 MiB from the heap, and
// up to 32 MiB free at its top kept (the C library's defaults map a block
// of 128 KiB or more afresh, moving up to 32 MiB as blocks are freed, and
// give the heap's top back beyond 128 KiB).
constexpr char kEngineMallocTunables[] = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=33554432";

bool HasFlag(const std::string& flags, const std::string& name) {
  for (size_t at = flags.find(name); at != std::string::npos; at = flags.find(name, at + 1)) {
    bool starts = at == 0 || flags[at - 1] == ' ';
    size_t end = at + name.size();
    if (starts && (end == flags.size() || flags[end] == '=' || flags[end] == ' ')) return true;
  }
  return false;
}

// Messages of the platform and the engine that tell nothing about the run:
// the engine's start-up report, the offscreen platform's limits (no raise,
// no tray window, no graphics backend), and the sandbox notice the launcher
// itself asked for when run as root. The rest goes to the handler before.
QtMessageHandler g_previous_handler = nullptr;

bool IsNoise(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtWarningMsg && type != QtInfoMsg && type != QtDebugMsg) return false;
  const char* category = context.category ? context.category : "";
  if (std::strcmp(category, "qt.core.qobject.connect") == 0)
    return text.contains(QStringLiteral("QPlatformNativeInterface::systemTrayWindowChanged"));
  return text == QStringLiteral("This plugin does not support raise()") ||
         text == QStringLiteral("This plugin does not support propagateSizeHints()") ||
         text == QStringLiteral("Sandboxing disabled by user.") ||
         text == QStringLiteral("No suitable graphics backend found");
}

void FilterMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (IsNoise(type, context, text)) return;
  if (g_previous_handler) {
    g_previous_handler(type, context, text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtFatalMsg) std::abort();
  }
}

void SetEnvDefault(const char* name, const char* value) {
  const char* cur = std::getenv(name);
  if (!cur || !*cur) setenv(name, value, 1);
}

}  // namespace

int EngineExecuteProcess(int argc, char** argv, EngineApp* app) {
  if (!IsEngineSubprocess(argc, argv)) return -1;
  EngineCommandLine cl(argc, argv);
  if (cl.GetSwitchValue("type") != "message-box") return 0;
  std::string text = cl.GetSwitchValue("text");
  std::string title = cl.GetSwitchValue("title");
  unsigned flags = static_cast<unsigned>(std::strtoul(cl.GetSwitchValue("flags").c_str(), nullptr, 10));
  if (MessageBoxesAnswerThemselves()) return ShowMessageBoxUtf8(text, title, flags);
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qargc = 1;
  char* qargv[] = {argv[0], nullptr};
  QApplication box_app(qargc, qargv);
  return ShowMessageBoxUtf8(text, title, flags);
}

void EngineServeHostsFromLoopback(const std::vector<std::string>& hosts, uint16_t port, const std::string& header,
                                  const std::string& value) {
  g_loopback.hosts = hosts;
  g_loopback.port = port;
  g_loopback.header = QByteArray::fromStdString(header);
  g_loopback.value = QByteArray::fromStdString(value);
}

void EngineAddLoopbackHeader(const std::string& header, const std::string& value) {
  std::lock_guard<std::mutex> lock(g_loopback.more_mutex);
  g_loopback.more.emplace_back(QByteArray::fromStdString(header), QByteArray::fromStdString(value));
}

void EngineSetLoopbackHeader(const std::string& header, const std::string& value) {
  const QByteArray name = QByteArray::fromStdString(header);
  std::lock_guard<std::mutex> lock(g_loopback.more_mutex);
  for (auto& [n, v] : g_loopback.more)
    if (n == name) v = QByteArray::fromStdString(value);
}

void EngineAddStartupSwitch(const std::string& name_and_value) { g_startup_switches.push_back(name_and_value); }

void EngineMapHosts(const std::vector<std::string>& hosts, const std::string& address) {
  for (const std::string& h : hosts) g_mapped_hosts.emplace_back(h, address);
}

void EngineSetCertificateCheck(EngineCertificateCheck check) { g_certificate_check = check; }

void EngineWatchCertificateErrors(QWebEnginePage* page) {
  if (!page) return;
  QObject::connect(page, &QWebEnginePage::certificateError, page, [](const QWebEngineCertificateError& error) {
    QWebEngineCertificateError decision = error;
    std::vector<std::string> chain;
    for (const QSslCertificate& c : error.certificateChain()) chain.push_back(c.toDer().toStdString());
    std::string host = error.url().host().toStdString();
    if (g_certificate_check && error.isOverridable() && g_certificate_check(chain, host)) {
      decision.acceptCertificate();
    } else {
      decision.rejectCertificate();
      qWarning("certificate of %s refused: %s", host.c_str(), qPrintable(error.description()));
    }
  });
}

bool EngineInitialize(int& argc, char** argv, const EngineSettings& settings, EngineApp* app) {
  EngineCommandLine& command_line = EngineSetGlobalCommandLine(EngineCommandLine(argc, argv));
  if (app) app->OnBeforeCommandLineProcessing(std::string(), command_line);

  // Environment the engine needs before the application object exists.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) SetEnvDefault("QT_QPA_PLATFORM", "offscreen");
  if (geteuid() == 0) SetEnvDefault("QTWEBENGINE_DISABLE_SANDBOX", "1");

  std::string flags;
  if (const char* cur = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = cur;
  auto add = [&flags](const std::string& f) {
    if (!flags.empty()) flags += ' ';
    flags += f;
  };
  // Switches of the application object (they follow the program's own).
  EngineCommandLine own(argc, argv);
  for (const std::string& arg : command_line.argv()) {
    if (arg.rfind("--", 0) != 0 || arg == "--") continue;
    bool from_program = false;
    for (const std::string& o : own.argv()) from_program = from_program || o == arg;
    if (!from_program) add(FlagText(arg.substr(2)));
  }
  for (const std::string& s : g_startup_switches) add(FlagText(s));
  std::string rules;
  auto add_rule = [&rules](const std::string& host, const std::string& address) {
    if (!rules.empty()) rules += ", ";
    rules += "MAP " + host + " " + address;
  };
  if (g_loopback.port != 0) {
    for (const std::string& h : g_loopback.hosts) add_rule(h, "127.0.0.1:" + std::to_string(g_loopback.port));
  }
  for (const auto& [host, address] : g_mapped_hosts) add_rule(host, address);
  if (!rules.empty()) add(FlagText("host-resolver-rules=" + rules));
  // The start page loads while the window is still hidden (it shows once
  // the page has painted), and the engine lowers the priority of the
  // processes of pages that are not seen: on a busy machine the start page
  // then gets a small share of the processors and the player looks at the
  // splash for many seconds longer. Its processes keep their priority.
  if (!HasFlag(flags, "--disable-renderer-backgrounding")) add("--disable-renderer-backgrounding");
  if (!settings.log_file.empty() && settings.log_severity != 99) {
    add("--enable-logging");
    add(FlagText("log-file=" + settings.log_file));
    if (!HasFlag(flags, "--log-level")) add("--log-level=" + std::to_string(kTerminalLogLevel));
  }
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);

  // Remote debugging drives the pages, and through them the scripts: only
  // when asked for, and only on the loopback address.
  if (settings.remote_debugging_port > 0) {
    std::string where = "127.0.0.1:" + std::to_string(settings.remote_debugging_port);
    setenv("QTWEBENGINE_REMOTE_DEBUGGING", where.c_str(), 1);
  } else {
    unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
  }

  // The engine's start-up report is information, not an event of the run
  // (QT_LOGGING_RULES still turns it on).
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  static bool filtering = false;
  if (!filtering) {
    filtering = true;
    g_previous_handler = qInstallMessageHandler(FilterMessages);
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QCoreApplication::setOrganizationName(QStringLiteral("quillmarsh"));
  QCoreApplication::setApplicationName(QStringLiteral("quillmarsh"));
  g_app = new QApplication(argc, argv);
  g_app->setQuitOnLastWindowClosed(false);
  ApplyNativeLook(g_app);

  {
    // The engine's helper processes start with the environment of this
    // moment (the page renderers are forked from a helper started here).
    // Their C library keeps blocks of up to 32 MiB in its heap, as the
    // launcher's does: a large bridge message then reuses the pages of the
    // previous one instead of mapping and faulting in new ones. Only for
    // them: the variable is gone again before anything else starts a
    // program, and a value the user set stays as it is.
    const bool own_tunables = !std::getenv("GLIBC_TUNABLES");
    if (own_tunables) setenv("GLIBC_TUNABLES", kEngineMallocTunables, 1);
    g_profile = new QWebEngineProfile(QStringLiteral("cef"));
    if (own_tunables) unsetenv("GLIBC_TUNABLES");
  }
  if (!settings.cache_path.empty()) {
    QString storage = QString::fromStdString(settings.cache_path);
    QDir().mkpath(storage);
    g_profile->setPersistentStoragePath(storage);
    g_profile->setCachePath(QDir(storage).filePath(QStringLiteral("Cache")));
  }
  if (!settings.user_agent.empty()) g_profile->setHttpUserAgent(QString::fromStdString(settings.user_agent));
  if (g_loopback.port != 0) g_profile->setUrlRequestInterceptor(new SecretHeaderInterceptor(g_profile));
  if (app) app->OnContextInitialized(g_profile);
  return g_profile != nullptr;
}

bool EngineIsInitialized() { return g_app != nullptr; }

QWebEngineProfile* EngineProfile() { return g_profile; }

int EngineRunMessageLoop() {
  int rc = g_app && !g_quit_requested.load() ? g_app->exec() : 0;
  g_loop_ended.store(true);
  return rc;
}

void EngineQuitMessageLoop() {
  g_quit_requested.store(true);
  if (!g_app) return;
  // exit(), not quit(): quit() first asks every window to close, and a window
  // may refuse; the quit message ends the loop whatever the windows say.
  QMetaObject::invokeMethod(
      g_app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool EngineMessageLoopEnded() { return g_loop_ended.load(); }

void EngineShutdown() {
  // Browsers first (their pages hold the profile), then the profile, then the
  // application object.
  if (g_app) {
    // A window may delete others when it goes: hold them weakly.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* w : QApplication::topLevelWidgets()) windows.emplace_back(w);
    for (QPointer<QWidget>& w : windows) delete w.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  delete g_profile;
  g_profile = nullptr;
  delete g_app;
  g_app = nullptr;
}

}  // namespace qm::engine
