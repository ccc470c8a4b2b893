# Sealing the pages' account data and checking signatures (OpenSSL).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_protect.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform OpenSSL::Crypto)
