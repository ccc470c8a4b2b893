# Versions, switches, flags and small services.
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/misc_exports.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform qm_channel qm_hardware)
