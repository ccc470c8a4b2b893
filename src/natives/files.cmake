# Files, folders, shortcuts and archives for the scripts.
if(NOT TARGET PkgConfig::QM_NATIVES_MINIZIP)
  pkg_check_modules(QM_NATIVES_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
endif()
list(APPEND QM_NATIVES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channel_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/folder_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unzip.cpp)
list(APPEND QM_NATIVES_DEPS PkgConfig::QM_NATIVES_MINIZIP)
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_files.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform qm_scripthost)
