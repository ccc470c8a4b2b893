# The page bridge: the page query handler (qm_bridge, no Qt) and the browser
# exports with the engine's adapter (qm_bridge_gui).
qm_add_library(qm_bridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge/query_handler.cpp
  DEPS qm_scripthost qm_runtime qm_platform)
