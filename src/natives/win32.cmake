# System functions the script modules declare by name (find-file, moves,
# full paths, shell folders, process status, restart manager).
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_win32.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform)
