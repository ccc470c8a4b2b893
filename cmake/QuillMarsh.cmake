# Shared build helpers of the launcher.
#
#   qm_add_library(<name> SOURCES ... [DEPS ...])
#       A static library of one subsystem. Its exported functions reach the
#       launcher executable whole (every object is linked in), so LuaJIT's FFI
#       finds them by name. Libraries over Qt are declared inside if(QM_GUI).
#   qm_add_launcher(SOURCES ... [DEPS ...])
#       The launcher executable with every library whole.
#   qm_add_gtest(<name> SOURCES ... [DEPS ...] [LABELS ...])
#       A GoogleTest binary registered with CTest.
#   qm_add_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS dir])
#       A libFuzzer target, run for QM_FUZZ_SECONDS as a CTest test.
#   qm_add_bench(<name> SOURCES ... [DEPS ...])

include(GoogleTest)

set(QM_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

if(QM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# With fuzz targets in the build, every library carries coverage
# instrumentation so the fuzzers are guided through the code they test.
if(QM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The launcher runs from a root folder of its own in the build tree, laid
# out as an installation: the executable in <root>/out/Release, so that the
# root is the executable folder + "../../", and the settings file beside it,
# <root>/setting.ini. The build puts a copy of the shipped settings
# (setting.template.ini at the top of the sources) there when the root has
# none; a run changes only that copy, never the sources.
set(QM_ROOT_DIR ${CMAKE_BINARY_DIR}/root)
set(QM_OUT_DIR ${QM_ROOT_DIR}/out/Release)
set(QM_LAUNCHER_NAME Quillmarsh.exe)

set_property(GLOBAL PROPERTY QM_EXPORT_LIBS "")

# Each subsystem's headers are named "<subsystem>/<file>.h" and found through
# an include root of its own in the build tree: <build>/include/<subsystem>/
# holds one link, <subsystem> -> src/<subsystem>. A library carries its
# subsystem's root PUBLIC, so a target sees the headers of its own subsystem
# and of the libraries it links, nothing else: an include up the layer order
# does not compile. Sets out_var to the root.
function(qm_subsystem_include_root out_var subsystem)
  set(root ${CMAKE_BINARY_DIR}/include/${subsystem})
  set(link ${root}/${subsystem})
  set(target_dir ${CMAKE_SOURCE_DIR}/src/${subsystem})
  set(current "")
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
  endif()
  if(NOT current STREQUAL target_dir)
    file(REMOVE ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${target_dir} ${link} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# The include root of the subsystem whose CMakeLists.txt is being read,
# PUBLIC on `target`.
function(qm_own_include_root target)
  get_filename_component(subsystem ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  qm_subsystem_include_root(root ${subsystem})
  target_include_directories(${target} PUBLIC ${root})
endfunction()

function(qm_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  qm_own_include_root(${name})
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_PUBLIC_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QM_EXPORT_LIBS ${name})
endfunction()

# Links every object of the given libraries into an executable and exports
# its symbols, so LuaJIT's ffi.C finds every export by name. The archives are
# named once more afterwards as plain targets to bring their own
# dependencies; by then nothing is left unresolved in them, so nothing is
# linked twice. (CMake's WHOLE_ARCHIVE feature refuses a library that is also
# another library's dependency.)
function(qm_link_whole target)
  set(files "")
  foreach(l IN LISTS ARGN)
    list(APPEND files "$<TARGET_FILE:${l}>")
  endforeach()
  add_dependencies(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${files} "-Wl,--no-whole-archive" ${ARGN})
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# The launcher executable: the entry's sources plus every subsystem library
# whole, their symbols exported. Called once every library exists; DEPS are
# the other libraries the entry calls directly (never a subsystem library,
# which is in whole already).
function(qm_add_launcher)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  get_property(libs GLOBAL PROPERTY QM_EXPORT_LIBS)
  add_executable(quillmarsh ${A_SOURCES})
  set_target_properties(quillmarsh PROPERTIES
    OUTPUT_NAME ${QM_LAUNCHER_NAME}
    RUNTIME_OUTPUT_DIRECTORY ${QM_OUT_DIR})
  target_compile_options(quillmarsh PRIVATE ${QM_WARNINGS})
  qm_link_whole(quillmarsh ${libs})
  target_link_libraries(quillmarsh PRIVATE ${A_DEPS})
  # The installation's own files, root-relative, one a line: what a copy of
  # the launcher takes (the main game keeps one in its folder). Written at
  # generation, and only when its text changes.
  file(GENERATE OUTPUT ${QM_OUT_DIR}/installation.list
       CONTENT "out/Release/${QM_LAUNCHER_NAME}\nout/Release/qm_gpu_probe\nout/Release/7z.exe\nout/Release/installation.list\n")
  # The graphics probe program and the unpacker the scripts run sit beside
  # the launcher.
  add_dependencies(quillmarsh qm_gpu_probe qm_seven_zip)
  # The copy is the rule's output and the rule has no input: it runs only
  # while the copy is missing, and a build with nothing changed does nothing.
  # A changed template does not replace a copy that exists (runs write
  # into it); deleting the copy starts again from the template.
  add_custom_command(OUTPUT ${QM_ROOT_DIR}/setting.ini
    COMMAND ${CMAKE_COMMAND} -DFROM=${CMAKE_SOURCE_DIR}/setting.template.ini -DTO=${QM_ROOT_DIR}/setting.ini
            -P ${CMAKE_SOURCE_DIR}/cmake/CopyIfMissing.cmake
    COMMENT "The launcher's settings in ${QM_ROOT_DIR}")
  add_custom_target(qm_root_settings ALL DEPENDS ${QM_ROOT_DIR}/setting.ini)
  add_dependencies(quillmarsh qm_root_settings)
endfunction()

# Under ThreadSanitizer only the tests labelled "tsan" are built, through the
# target qm_tsan_tests.
add_custom_target(qm_tsan_tests)

function(qm_add_gtest name)
  # RESOURCE_LOCK <name>: the binary's tests (or only those named in
  # LOCK_TESTS) never run beside another test holding the same lock.
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENV;LOCK_TESTS" ${ARGN})
  if(QM_TSAN AND NOT "tsan" IN_LIST A_LABELS)
    # Not built under ThreadSanitizer; the target still exists (outside
    # "all") so that callers may set its properties as in any other build.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  if("tsan" IN_LIST A_LABELS)
    add_dependencies(qm_tsan_tests ${name})
  endif()
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${A_TIMEOUT})
  # List-valued properties lose every item after the first on their way
  # through discovery (CMake 3.25), so they are set afterwards, on the list
  # of discovered tests, by a file CTest includes after the discovery's own.
  set(env "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR};QM_BINARY_DIR=${CMAKE_BINARY_DIR};QM_LAUNCHER=${QM_OUT_DIR}/${QM_LAUNCHER_NAME};${A_ENV}")
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\" ENVIRONMENT \"${env}\")\n"
    "endif()\n")
  if(A_RESOURCE_LOCK AND A_LOCK_TESTS)
    foreach(t ${A_LOCK_TESTS})
      # list(FIND), not IN_LIST: CTest includes this file under its own
      # policy settings, and a policy set here would be warned about.
      file(APPEND ${props}
        "list(FIND ${name}_TESTS \"${t}\" qm_lock_index)\n"
        "if(NOT qm_lock_index EQUAL -1)\n"
        "  set_tests_properties(\"${t}\" PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})\n"
        "endif()\n")
    endforeach()
  elseif(A_RESOURCE_LOCK)
    file(APPEND ${props}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})\n"
      "endif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

function(qm_add_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QM_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Fuzz targets compile a subsystem's sources into themselves (for the
  # coverage of libFuzzer) rather than link it: they see src/ whole.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(corpus_dir ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  set(seed_args "")
  if(A_CORPUS)
    set(seed_args ${A_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${CMAKE_SOURCE_DIR}/tools/run-fuzz.sh $<TARGET_FILE:${name}> ${corpus_dir} ${QM_FUZZ_SECONDS} ${seed_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

function(qm_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # The tests' helpers (their temporary folder among them).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

