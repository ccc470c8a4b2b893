# Start-up pieces without Qt: the single-instance mutex of the first guard,
# the start-up switches and the values they fill. The entry (entry.cmake)
# conducts start-up with them.
set(qm_shell_startup_deps qm_platform qm_engine_base)
if(TARGET qm_runtime)
  list(APPEND qm_shell_startup_deps qm_runtime)
endif()
qm_add_library(qm_shell_startup
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/startup_switches.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance_mutex.cpp
  DEPS ${qm_shell_startup_deps})
