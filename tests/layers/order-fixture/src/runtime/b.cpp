#include "runtime/b.h"
#include "runtime/a.h"
namespace qm::runtime { void B() {} }
