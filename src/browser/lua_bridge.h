// Wiring of the page bridge at start-up: the Lua query handler becomes the
// browser client's page query handler, and the script workers read their
// start-up scripts from the resource store (loose file, UI archive, then the
// compiled-in copy).
#pragma once

#include <string>

namespace qm::browser {

// Before the browser client exists (start-up step 18).
void InstallLuaBridge();

// The script host's loader over the resource store: the bytes of a UI path.
bool LoadScriptFromResources(const std::string& ui_path, std::string* bytes);

}  // namespace qm::browser
