# Zip archives read by minizip from memory (UI archive, script unzip).
if(NOT TARGET PkgConfig::QM_PLATFORM_MINIZIP)
  pkg_check_modules(QM_PLATFORM_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
endif()
list(APPEND QM_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_memory.cpp)
list(APPEND QM_PLATFORM_DEPS PkgConfig::QM_PLATFORM_MINIZIP)
