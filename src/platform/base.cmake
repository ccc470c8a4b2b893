# Base of the platform layer: code pages, the path translation point and the
# read-only attribute, opening regular files only.
list(APPEND QM_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/codepage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readonly.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regular_file.cpp)
