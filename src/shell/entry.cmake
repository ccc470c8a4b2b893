# Entry of the launcher executable.
if(QM_GUI)
  find_package(CURL REQUIRED)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
  add_library(qm_launcher_main OBJECT main.cpp)
  target_include_directories(qm_launcher_main PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(qm_launcher_main PRIVATE ${QM_WARNINGS})
  target_link_libraries(qm_launcher_main PUBLIC qm_engine qm_shell_startup qm_shell_crash CURL::libcurl
    Qt6::Core Qt6::Gui Qt6::Widgets)
endif()
