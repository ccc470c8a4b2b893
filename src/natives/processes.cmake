# Processes and pipes for the scripts.
list(APPEND QM_NATIVES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmdline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spawn.cpp)
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_processes.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform qm_channel)
