# Executable kinds, disks and fonts.
pkg_check_modules(QM_FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
list(APPEND QM_NATIVES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/binary_type.cpp
  ${CMAKE_CURRENT_LIST_DIR}/disk_exports.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform PkgConfig::QM_FONTCONFIG)
