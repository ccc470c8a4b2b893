// The GUI (main) thread: every window lives there.
#pragma once

#include <functional>

namespace qm::engine {

// Runs fn on the GUI thread and waits for it. Runs it inline when called on
// the GUI thread or before the application object exists; after the message
// loop has ended the call is dropped (nothing would run it).
void RunOnGuiThread(const std::function<void()>& fn);

// Whether the calling thread is the GUI thread.
bool OnGuiThread();

// Runs fn on a helper thread while the GUI thread keeps handling its events,
// and returns when fn has returned. Called on the GUI thread (elsewhere it
// just runs fn).
void RunBesideGuiThread(const std::function<void()>& fn);

}  // namespace qm::engine
