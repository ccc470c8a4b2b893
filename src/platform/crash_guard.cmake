# Crash guard: fault handlers on per-thread alternate stacks and the minidump
# writer they use. No Qt, usable from any subsystem's threads.
list(APPEND QM_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/crash_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/minidump.cpp)
