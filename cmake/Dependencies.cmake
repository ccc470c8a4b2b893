# Every dependency of the build, found once. Debian packages (tools/setup.sh
# installs them); the Qt ones only in builds with the GUI, the benchmark
# library only in builds with the benchmarks.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QM_ICONV iconv REQUIRED)
# Draws the splash's frames from ui/animation/splash.svg at build time.
find_program(QM_RSVG_CONVERT rsvg-convert REQUIRED)

find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Vulkan REQUIRED)
find_package(nlohmann_json REQUIRED)
# Asio and Beast (headers only): the resource endpoint.
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(QM_LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
pkg_check_modules(QM_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
pkg_check_modules(QM_LUAJIT REQUIRED IMPORTED_TARGET GLOBAL luajit)
pkg_check_modules(QM_LIBPCI REQUIRED IMPORTED_TARGET GLOBAL libpci)
pkg_check_modules(QM_FONTCONFIG REQUIRED IMPORTED_TARGET GLOBAL fontconfig)
pkg_check_modules(QM_LIBTORRENT REQUIRED IMPORTED_TARGET GLOBAL libtorrent-rasterbar)
pkg_check_modules(QM_CARES REQUIRED IMPORTED_TARGET GLOBAL libcares)

if(QM_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets WebEngineCore WebEngineWidgets WebChannel)
  pkg_check_modules(QM_XCB REQUIRED IMPORTED_TARGET GLOBAL xcb)
endif()

find_package(GTest REQUIRED)
if(QM_BENCH AND NOT QM_SANITIZE AND NOT QM_TSAN)
  find_package(benchmark REQUIRED)
endif()

# Tools of the page tests; those tests are left out where a tool is missing.
find_program(QM_NODE node)
find_program(QM_LUAJIT_BIN luajit)
