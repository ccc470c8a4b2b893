# Registry store and its exports.
list(APPEND QM_NATIVES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/registry_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_exports.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform)
