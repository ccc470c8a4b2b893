// Test-mode export of the page bridge: a script raises a page event as
// native code does (ThreadSet::Broadcast). Does nothing unless the launcher
// runs with "test-mode".
#pragma once

#include "platform/export.h"

// Raises the page event json on every worker, in "test-mode" only; else, or for a null json, only logs.
QM_EXPORT void qm_test_broadcast(const char* json);
