# Starting the game's programs with an environment of their own.
list(APPEND QM_NATIVES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/exports_game.cpp)
list(APPEND QM_NATIVES_DEPS qm_runtime qm_platform)
