// Wiring of the page bridge at start-up: the Lua query handler becomes the
// browser client's page query handler, and the script workers read their
// start-up scripts from the resource store (loose file, UI archive, then the
// compiled-in copy).
#pragma once

#include <string>

namespace qm::browser {

// In the start-up step ApplySwitchesAndBridge, before CreateMainWindow makes
// the browser client.
void InstallLuaBridge();

// The script host's loader over the resource store: the bytes of a UI path.
bool LoadScriptFromResources(const std::string& ui_path, std::string* bytes);

// Hands a GBK JSON text to every worker's broadcast handler; test mode only
// (logged otherwise).
void TestBroadcast(const std::string& json);

}  // namespace qm::browser
