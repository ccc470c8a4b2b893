# The page bridge: the Lua query handler of the browser client (no Qt).
qm_add_library(qm_bridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lua_query_handler.cpp ${CMAKE_CURRENT_LIST_DIR}/lua_bridge.cpp
  DEPS qm_page_query qm_resources qm_scripthost qm_runtime qm_platform)

# The browser exports of the scripts (GUI: the engine's command line and its
# browsers).
if(QM_GUI)
  qm_add_library(qm_bridge_gui GUI
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_exports.cpp
    DEPS qm_browser qm_engine qm_runtime)
endif()
