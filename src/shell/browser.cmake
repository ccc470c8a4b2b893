# Browser host.
#   qm_page_query  the page query interface and the host's texts and rules
#                  (no Qt; also in sanitizer builds)
#   qm_browser     the application object, the page bridge, the browser
#                  client, the frame window, the tray icon and the quit (GUI)
qm_add_library(qm_page_query SOURCES page_query.cpp browser_texts.cpp DEPS qm_scripthost qm_engine_base qm_runtime)

if(QM_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets WebEngineCore WebEngineWidgets WebChannel)
  qm_add_library(qm_browser GUI
    SOURCES launcher_app.cpp page_bridge.cpp browser_client.cpp frame.cpp
    DEPS qm_page_query qm_shell_first_load qm_shell_startup qm_engine qm_scripthost qm_runtime qm_platform qm_natives
         Qt6::Core Qt6::Gui Qt6::Widgets Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::WebChannel)
  if(TARGET qm_browser)
    set_target_properties(qm_browser PROPERTIES AUTOMOC ON)
  endif()
endif()
