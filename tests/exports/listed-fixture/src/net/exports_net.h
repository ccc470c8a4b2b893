// Exports of a listed area: the generator reads this header.
#pragma once
#include <cstdint>

// Counts the open sockets; 0 when none.
QM_EXPORT int32_t qm_listed_sockets(void);
