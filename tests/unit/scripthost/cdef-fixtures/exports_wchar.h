// A declaration the cdef generator refuses: wchar_t is 16-bit for the scripts.
QM_EXPORT void qm_fixture_wide(const wchar_t* text);
