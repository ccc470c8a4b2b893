// The program's own code: it may use the subsystem's functions only.
#include "natives/exports_calls.h"
#include "natives/fixture_log.h"

namespace qm::natives {

void SetHook(void (*hook)(const char*));
void qm_fixture_log_more(const char*);

// `Holder` is any type with a member of an export's name.
template <typename Holder>
void Caller(Holder& holder, Holder* pointer) {
  FixtureLog("sound");                       // the subsystem's function
  holder.qm_fixture_log("a member");         // not the export
  pointer->qm_fixture_log("a member");       // not the export
  qm_fixture_log_more("another name");       // not the export
  FixtureLog("qm_fixture_log(\"quoted\")");  // a text, not a call
  qm_fixture_log("plain call");              // breach
  if (::qm_fixture_count() > 0) {            // breach
    SetHook(&qm_fixture_log);                // breach: the export handed to a hook
  }
}

}  // namespace qm::natives
