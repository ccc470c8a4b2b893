// The browser engine of the launcher: Qt WebEngine in our own process, driven
// the way the launcher drives its engine. One browser process; the engine
// starts its own helper processes, so this executable is never started as a
// renderer or GPU process.
//
//   EngineExecuteProcess   the sub-process hand-off ("--type=")
//   EngineInitialize       Chromium switches, the application object and the
//                          launcher's named profile, in that order
//   EngineRunMessageLoop   QApplication::exec until EngineQuitMessageLoop
//   EngineShutdown         the profile, then the application object
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/command_line.h"

class QWebEnginePage;
class QWebEngineProfile;

namespace qm::engine {

// The engine's settings record. Paths are system paths (UTF-8).
struct EngineSettings {
  int remote_debugging_port = 0;  // 0: no remote debugging
  std::string cache_path;         // the profile's storage; the HTTP cache in its "Cache/"
  std::string user_agent;         // the whole User-Agent text
  std::string log_file;           // the engine's own log
  int log_severity = 0;           // 0 default, 1 verbose, 2 info, 3 warning, 4 error, 99 off
};

// Hooks of the application object, called by the engine.
class EngineApp {
 public:
  virtual ~EngineApp() = default;
  // Browser process, before the engine starts: switches to add to the
  // engine's command line (they reach the helper processes the engine starts
  // as well). process_type is empty in the browser process.
  virtual void OnBeforeCommandLineProcessing(const std::string& process_type, EngineCommandLine& command_line) {}
  // The profile exists; the engine is ready for browsers.
  virtual void OnContextInitialized(QWebEngineProfile* profile) {}
};

// A command line carrying "--type=" is an engine sub-process: it runs here
// and this returns its exit code (0 or more). Returns -1 for the browser
// process. The one sub-process of this engine is "--type=message-box" (a
// message box shown from another process, with "--title=" and "--text=" in
// UTF-8 and "--flags=" as a number); others end at once with 0.
int EngineExecuteProcess(int argc, char** argv, EngineApp* app);

// Adds a Chromium switch to those the engine starts with ("name" or
// "name=value", without the leading dashes). Only before EngineInitialize.
void EngineAddStartupSwitch(const std::string& name_and_value);

// Requests for these host names go to 127.0.0.1:port (a host-resolver rule
// of the engine) and carry the header name: value, which the endpoint there
// checks. Only before EngineInitialize.
void EngineServeHostsFromLoopback(const std::vector<std::string>& hosts, uint16_t port, const std::string& header,
                                  const std::string& value);
// One more header name: value for those requests (after the secret's).
// Only before EngineInitialize.
void EngineAddLoopbackHeader(const std::string& header, const std::string& value);
// Gives a header added above another value for the requests made from now
// on (answers the engine kept under a "Vary" of that header no longer match:
// it asks again). Callable from any thread, at any time.
void EngineSetLoopbackHeader(const std::string& header, const std::string& value);

// Requests for these host names connect to `address` ("ip:port"; a
// host-resolver rule of the engine); the page keeps the name. Only before
// EngineInitialize.
void EngineMapHosts(const std::vector<std::string>& hosts, const std::string& address);

// Decides on a server certificate the engine refused: `der_chain` as the
// server sent it (its own first, DER bytes), `host` the name asked for.
// True accepts it. Without a check every such certificate is refused.
using EngineCertificateCheck = bool (*)(const std::vector<std::string>& der_chain, const std::string& host);
void EngineSetCertificateCheck(EngineCertificateCheck check);
// Hands the page's certificate errors to the check.
void EngineWatchCertificateErrors(QWebEnginePage* page);

// Starts the engine in the browser process: environment (offscreen platform
// without a display, no sandbox as root), the Chromium switches (the
// application object's, those added above, the log settings), the remote
// debugging port (127.0.0.1 only), the application object and the named
// profile "cef" with its storage, cache and user agent. argc and argv must
// outlive the engine. Returns false when the profile could not be made.
bool EngineInitialize(int& argc, char** argv, const EngineSettings& settings, EngineApp* app);

// Whether EngineInitialize has run (and EngineShutdown not yet).
bool EngineIsInitialized();

// The engine's global command line: EngineGlobalCommandLine (command_line.h).

// The launcher's profile.
QWebEngineProfile* EngineProfile();

// Runs the message loop on the main thread until EngineQuitMessageLoop.
int EngineRunMessageLoop();
// Ends the message loop; callable from any thread.
void EngineQuitMessageLoop();
// Whether the message loop has returned.
bool EngineMessageLoopEnded();

// Releases the profile and the application object.
void EngineShutdown();

}  // namespace qm::engine
