# Browser host: the page query interface (no Qt), and on the GUI side the
# application object, the browser client, the frame window, the tray icon
# and the quit.
qm_add_library(qm_page_query SOURCES page_query.cpp DEPS qm_scripthost)
