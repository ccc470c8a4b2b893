# Named mutex: an flock on a lock file in the user's runtime folder.
list(APPEND QM_PLATFORM_SOURCES ${CMAKE_CURRENT_LIST_DIR}/named_mutex.cpp)
