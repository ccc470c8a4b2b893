# The first-load hand-over from the splash to the main window (Qt timers).
if(QM_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core)
  qm_add_library(qm_shell_first_load GUI
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/first_load.cpp
    DEPS qm_shell_startup Qt6::Core)
endif()
