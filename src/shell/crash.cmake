# Crash capture (the crash filter, "0.dmp", the crash message box) and the
# memo slots with their exports. No Qt: its tests run in sanitizer builds.
set(qm_shell_crash_deps qm_platform)
foreach(t qm_runtime qm_scripthost)
  if(TARGET ${t})
    list(APPEND qm_shell_crash_deps ${t})
  endif()
endforeach()
qm_add_library(qm_shell_crash
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash.cpp
  DEPS ${qm_shell_crash_deps})
