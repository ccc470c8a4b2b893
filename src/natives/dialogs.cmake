# File and folder dialogs and icon pictures (Qt, GUI thread).
if(QM_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  list(APPEND QM_NATIVES_GUI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp)
  list(APPEND QM_NATIVES_GUI_DEPS qm_natives qm_engine Qt6::Widgets)
endif()
