/*
 * Defines Low, which calls a weakly declared platform StartHook function.
 */
#include "platform/low.h"
#include "runtime/a.h"
namespace qm::platform {
__attribute__((weak)) void StartHook();
void Low() { StartHook(); }
}
