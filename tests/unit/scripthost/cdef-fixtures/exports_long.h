// A declaration the cdef generator refuses: long is 32-bit for the scripts.
QM_EXPORT int32_t qm_fixture_long(long value);
