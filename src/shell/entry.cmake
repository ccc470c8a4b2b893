# Entry of the launcher executable.
if(QM_GUI)
  add_library(qm_launcher_main OBJECT main.cpp)
  target_include_directories(qm_launcher_main PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(qm_launcher_main PRIVATE ${QM_WARNINGS})
endif()
