// Goes down the order only: no breach here.
#include "runtime/a.h"
#include "platform/low.h"
