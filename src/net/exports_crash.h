// The crash-archive analysis, by name from the launcher executable.
// One declaration per line (the scripts' cdefs are generated from them).
#pragma once

#include "platform/export.h"

// Analyses the game's crash archives under root_dir + "artist/res" (GBK, the
// home folder with its trailing separator) and answers the advice lines
// ("title(count)\n" each, GBK), or an empty text. The text stays valid until
// the calling thread's next call.
// The advice lines for the crash archives under root_dir (valid to this thread's next call); "" when none.
QM_EXPORT const char* AnalyzeDump(const char* root_dir);
