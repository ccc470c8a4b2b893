// a uses b and b uses a: a cycle inside the runtime.
#include "runtime/a.h"
#include "runtime/b.h"
namespace qm::runtime { void A() { B(); } }
