# Linux dependencies, all from Debian packages (scripts/install-deps installs them).
# Every platform provides the same dep_* targets; see WindowsDeps.cmake for the other.
find_package(PkgConfig REQUIRED)
find_package(OpenGL REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)

add_library(dep_imgui INTERFACE)
target_link_libraries(dep_imgui INTERFACE PkgConfig::IMGUI)

# libimgui.a already holds the GLFW and OpenGL 3 back-ends.
add_library(dep_imgui_backend INTERFACE)
target_link_libraries(dep_imgui_backend INTERFACE dep_imgui PkgConfig::GLFW OpenGL::GL ${CMAKE_DL_LIBS})

if(CORVEL_SANITIZE)
  # Instrumented like its callers: the fuzz targets steer by its branches, and the thread
  # sanitizer sees into it.
  include(${CMAKE_CURRENT_LIST_DIR}/DebianSources.cmake)
  corvel_jsoncpp_from_source()
else()
  find_package(jsoncpp CONFIG REQUIRED)
  add_library(dep_jsoncpp INTERFACE)
  target_link_libraries(dep_jsoncpp INTERFACE jsoncpp_lib)
endif()

add_library(dep_spdlog INTERFACE)
target_link_libraries(dep_spdlog INTERFACE spdlog::spdlog)

# Raising the window of a tool already running.
find_package(X11 REQUIRED)
add_library(dep_x11 INTERFACE)
target_link_libraries(dep_x11 INTERFACE X11::X11)

# The serial register's ODBC driver manager (unixODBC).
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
add_library(dep_odbc INTERFACE)
target_link_libraries(dep_odbc INTERFACE PkgConfig::ODBC)

add_library(dep_fontconfig INTERFACE)
target_link_libraries(dep_fontconfig INTERFACE PkgConfig::FONTCONFIG)

# Labels: barcodes drawn by zint (libzint-dev has no pkg-config file), images written by libpng.
find_path(ZINT_INCLUDE_DIR zint.h REQUIRED)
find_library(ZINT_LIBRARY zint REQUIRED)
add_library(dep_zint INTERFACE)
target_include_directories(dep_zint SYSTEM INTERFACE ${ZINT_INCLUDE_DIR})
target_link_libraries(dep_zint INTERFACE ${ZINT_LIBRARY})
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
add_library(dep_png INTERFACE)
target_link_libraries(dep_png INTERFACE PkgConfig::PNG)

add_library(dep_gtest INTERFACE)
target_link_libraries(dep_gtest INTERFACE GTest::gtest GTest::gmock)

find_package(Threads REQUIRED)

# The dashboard's HTTP server: Debian's cpp-httplib library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(dep_httplib INTERFACE)
target_link_libraries(dep_httplib INTERFACE PkgConfig::HTTPLIB)

# AMQP 1.0 to the MES's broker: Qpid Proton's C++ API (libqpid-proton-cpp12-dev). Debian's
# libqpid-proton-cpp.pc requires libqpid-proton-core.pc and libqpid-proton-proactor.pc, which
# no Debian package ships, so pkg-config cannot resolve it; the library is found directly.
# It brings the C core and proactor it needs at run time.
find_path(PROTON_INCLUDE_DIR proton/container.hpp REQUIRED)
find_library(PROTON_CPP_LIBRARY qpid-proton-cpp REQUIRED)
add_library(dep_proton INTERFACE)
target_include_directories(dep_proton SYSTEM INTERFACE ${PROTON_INCLUDE_DIR})
target_link_libraries(dep_proton INTERFACE ${PROTON_CPP_LIBRARY})
