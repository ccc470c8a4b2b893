# Resource store, UI archive and the resource endpoint (library qm_resources,
# no Qt), plus the picture loader over Qt (qm_resources_gui).
#
# Every file named by ui/resources.list is packed into one blob that the
# assembler puts into read-only data (.incbin); a missing file fails the
# configure step and the packing.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(ZLIB REQUIRED)
find_program(QM_ICONV iconv REQUIRED)
pkg_check_modules(QM_MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(QM_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

set(qm_res_list ${CMAKE_SOURCE_DIR}/ui/resources.list)
set(qm_res_out ${CMAKE_CURRENT_BINARY_DIR}/resources)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qm_res_list})

file(STRINGS ${qm_res_list} qm_res_rows REGEX "^[0-9]")
set(qm_res_files "")
set(qm_res_missing "")
set(qm_res_built "")
set(qm_res_built_targets "")
foreach(row IN LISTS qm_res_rows)
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(LENGTH fields n)
  list(GET fields 1 source)
  if(n GREATER 2)
    list(GET fields 2 source)
  endif()
  if(source STREQUAL "-")
    continue()
  endif()
  # "@target": the file a target of the build makes (the downloader core).
  if(source MATCHES "^@(.+)$")
    list(GET fields 1 built_path)
    list(APPEND qm_res_built "--built" "${built_path}=$<TARGET_FILE:${CMAKE_MATCH_1}>")
    list(APPEND qm_res_built_targets ${CMAKE_MATCH_1})
    continue()
  endif()
  # An absolute source names a file of an installed package.
  if(IS_ABSOLUTE ${source})
    set(full ${source})
  else()
    set(full ${CMAKE_SOURCE_DIR}/${source})
  endif()
  if(NOT EXISTS ${full})
    list(APPEND qm_res_missing ${source})
  endif()
  list(APPEND qm_res_files ${full})
endforeach()
if(qm_res_missing)
  message(FATAL_ERROR "resource files missing (tools/ui-placeholders.sh makes placeholders): ${qm_res_missing}")
endif()

add_custom_command(
  OUTPUT ${qm_res_out}/resources.bin ${qm_res_out}/resource_rows.inc ${qm_res_out}/resource_blob.S
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/pack_resources.py
          ${CMAKE_SOURCE_DIR} ${qm_res_list} ${qm_res_out} ${qm_res_built}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/pack_resources.py ${qm_res_list} ${qm_res_files} ${qm_res_built_targets}
  COMMENT "Packing the UI resources"
  VERBATIM)
set_source_files_properties(${qm_res_out}/resource_blob.S PROPERTIES
  OBJECT_DEPENDS ${qm_res_out}/resources.bin)

set(qm_resources_deps qm_runtime qm_platform PkgConfig::QM_MINIZIP PkgConfig::QM_MICROHTTPD ZLIB::ZLIB)

qm_add_library(qm_resources
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/resource_env.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui_archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resource_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resource_scheme.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resource_endpoint.cpp
    ${qm_res_out}/resource_blob.S
    ${qm_res_out}/resource_rows.inc
  DEPS ${qm_resources_deps})
target_include_directories(qm_resources PRIVATE ${qm_res_out})

if(QM_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Gui)
  qm_add_library(qm_resources_gui GUI
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_image.cpp
    DEPS Qt6::Gui)  # links with qm_resources (the launcher takes both whole)
endif()

# The fuzz targets explore the store's parsers: give them coverage of it.
if(QM_FUZZ)
  target_compile_options(qm_resources PRIVATE -fsanitize=fuzzer-no-link)
endif()
