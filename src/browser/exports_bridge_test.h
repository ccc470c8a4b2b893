// Test-mode export of the page bridge: a script raises a page event as
// native code does (ThreadSet::Broadcast). Does nothing unless the launcher
// runs with "test-mode".
#pragma once

#include "platform/export.h"

// Hands the page event json to the pages' listening query, in "test-mode" only; else, or for a null json, logs.
QM_EXPORT void qm_test_broadcast(const char* json);
