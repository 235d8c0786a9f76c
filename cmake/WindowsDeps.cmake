# Windows dependencies for the mingw-w64 cross build. mingw has no packages of these
# libraries, so they are built here from Debian's own source packages, which
# scripts/install-deps unpacks (apt-get source) into CORVEL_WIN_SRC. The targets are the
# same dep_* ones LinuxDeps.cmake provides.
include(${CMAKE_CURRENT_LIST_DIR}/DebianSources.cmake)
set(CORVEL_GTEST_SRC "/usr/src/googletest" CACHE PATH "GoogleTest source tree (Debian package googletest)")

corvel_find_win_source(IMGUI_SRC imgui imgui.cpp)
corvel_find_win_source(SPDLOG_SRC spdlog include/spdlog/spdlog.h)
corvel_find_win_source(FMT_SRC fmtlib include/fmt/format.h)
corvel_find_win_source(ZINT_SRC zint backend/zint.h)
corvel_find_win_source(HTTPLIB_SRC cpp-httplib httplib.h)
corvel_find_win_source(PROTON_SRC qpid-proton cpp/include/proton/container.hpp)
if(NOT EXISTS "${CORVEL_GTEST_SRC}/googletest/src/gtest-all.cc")
    message(FATAL_ERROR "No GoogleTest source in ${CORVEL_GTEST_SRC}: run scripts/install-deps")
endif()

# Dear ImGui, stock imconfig.h. The demo and std::string helpers go in too, as they are in
# Debian's libimgui.a that the Linux build links.
add_library(dep_imgui STATIC
    ${IMGUI_SRC}/imgui.cpp
    ${IMGUI_SRC}/imgui_draw.cpp
    ${IMGUI_SRC}/imgui_tables.cpp
    ${IMGUI_SRC}/imgui_widgets.cpp
    ${IMGUI_SRC}/imgui_demo.cpp
    ${IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp)
target_include_directories(dep_imgui SYSTEM PUBLIC ${IMGUI_SRC} ${IMGUI_SRC}/misc/cpp)
corvel_third_party(dep_imgui)

# Win32 window and input, Direct3D 11 renderer. imgui's "#pragma comment(lib)" lines mean
# nothing to mingw, hence the explicit system libraries.
add_library(dep_imgui_backend STATIC
    ${IMGUI_SRC}/backends/imgui_impl_win32.cpp
    ${IMGUI_SRC}/backends/imgui_impl_dx11.cpp)
target_link_libraries(dep_imgui_backend PUBLIC dep_imgui d3d11 d3dcompiler dxgi dwmapi gdi32)
corvel_third_party(dep_imgui_backend)

corvel_jsoncpp_from_source()

# spdlog over fmt, both compiled as Debian builds them (the same fmt major version): header-only,
# every file that logs would compile spdlog's whole implementation again.
add_library(dep_fmt STATIC ${FMT_SRC}/src/format.cc ${FMT_SRC}/src/os.cc)
target_include_directories(dep_fmt SYSTEM PUBLIC ${FMT_SRC}/include)
corvel_third_party(dep_fmt)
add_library(dep_spdlog STATIC
    ${SPDLOG_SRC}/src/spdlog.cpp
    ${SPDLOG_SRC}/src/stdout_sinks.cpp
    ${SPDLOG_SRC}/src/color_sinks.cpp
    ${SPDLOG_SRC}/src/file_sinks.cpp
    ${SPDLOG_SRC}/src/async.cpp
    ${SPDLOG_SRC}/src/cfg.cpp)
target_include_directories(dep_spdlog SYSTEM PUBLIC ${SPDLOG_SRC}/include)
target_compile_definitions(dep_spdlog PUBLIC SPDLOG_COMPILED_LIB=1 SPDLOG_FMT_EXTERNAL=1)
target_link_libraries(dep_spdlog PUBLIC dep_fmt)
corvel_third_party(dep_spdlog)

# zint's library as its own CMake lists it (every symbology: library.c refers to each), without
# PNG output: the spooler is handed the bitmap itself.
set(ZINT_BACKEND ${ZINT_SRC}/backend)
add_library(dep_zint STATIC
    ${ZINT_BACKEND}/vector.c ${ZINT_BACKEND}/ps.c ${ZINT_BACKEND}/svg.c ${ZINT_BACKEND}/emf.c ${ZINT_BACKEND}/bmp.c
    ${ZINT_BACKEND}/pcx.c ${ZINT_BACKEND}/gif.c ${ZINT_BACKEND}/png.c ${ZINT_BACKEND}/tif.c ${ZINT_BACKEND}/raster.c
    ${ZINT_BACKEND}/output.c
    ${ZINT_BACKEND}/common.c ${ZINT_BACKEND}/library.c ${ZINT_BACKEND}/large.c ${ZINT_BACKEND}/reedsol.c
    ${ZINT_BACKEND}/gs1.c ${ZINT_BACKEND}/eci.c ${ZINT_BACKEND}/general_field.c
    ${ZINT_BACKEND}/bc412.c ${ZINT_BACKEND}/code.c ${ZINT_BACKEND}/code128.c ${ZINT_BACKEND}/2of5.c
    ${ZINT_BACKEND}/upcean.c ${ZINT_BACKEND}/telepen.c ${ZINT_BACKEND}/medical.c ${ZINT_BACKEND}/plessey.c
    ${ZINT_BACKEND}/rss.c
    ${ZINT_BACKEND}/postal.c ${ZINT_BACKEND}/auspost.c ${ZINT_BACKEND}/imail.c ${ZINT_BACKEND}/mailmark.c
    ${ZINT_BACKEND}/code16k.c ${ZINT_BACKEND}/codablock.c ${ZINT_BACKEND}/dmatrix.c ${ZINT_BACKEND}/pdf417.c
    ${ZINT_BACKEND}/qr.c ${ZINT_BACKEND}/maxicode.c ${ZINT_BACKEND}/composite.c ${ZINT_BACKEND}/aztec.c
    ${ZINT_BACKEND}/code49.c ${ZINT_BACKEND}/code1.c ${ZINT_BACKEND}/gridmtx.c ${ZINT_BACKEND}/hanxin.c
    ${ZINT_BACKEND}/dotcode.c ${ZINT_BACKEND}/ultra.c)
target_include_directories(dep_zint SYSTEM PUBLIC ${ZINT_BACKEND})
target_compile_definitions(dep_zint PRIVATE NO_PNG)
corvel_third_party(dep_zint)
set_target_properties(dep_zint PROPERTIES C_EXTENSIONS ON)

# Nothing to link: fonts are found through WINDIR (platform/ProcessWin32.cpp).
# The serial register's ODBC driver manager: the system's own odbc32.dll.
add_library(dep_odbc INTERFACE)
target_link_libraries(dep_odbc INTERFACE odbc32)

add_library(dep_fontconfig INTERFACE)

# The dashboard's HTTP server: cpp-httplib's single header from its Debian source, without TLS.
add_library(dep_httplib INTERFACE)
target_include_directories(dep_httplib SYSTEM INTERFACE ${HTTPLIB_SRC})
target_link_libraries(dep_httplib INTERFACE ws2_32)

# AMQP 1.0 to the MES's broker: Qpid Proton's C core (iocp proactor, SChannel TLS, no SASL
# library) and its C++ API, static, built by Proton's own CMake lists: it generates part of its
# C sources with Python, which is more than a list of files here could follow. Only the static
# libraries are built; the tree is a copy of the Debian source, patched for mingw in the copy:
# - Proton includes <Schnlsp.h>, <WinInet.h> and <Ws2tcpip.h>, mingw ships them lower-case:
#   headers of those names forward to mingw's.
# - schannel.cpp assigns false to a pointer (tmpctx), an error in g++ that -fpermissive does
#   not lift; -fpermissive is for the rest only MSVC accepts (a function declared extern, then
#   static, in win_iocp.cpp; const void* passed as void* in schannel.cpp).
include(ExternalProject)
get_filename_component(PROTON_VERSION_DIR ${PROTON_SRC} NAME)
set(PROTON_PREFIX ${CMAKE_BINARY_DIR}/third-party/${PROTON_VERSION_DIR})
set(PROTON_COPY ${PROTON_PREFIX}/source)
set(PROTON_BUILD ${PROTON_PREFIX}/build)
foreach(header Schnlsp WinInet Ws2tcpip)
    string(TOLOWER ${header} lower)
    file(CONFIGURE OUTPUT ${PROTON_PREFIX}/mingw-include/${header}.h CONTENT "#include <${lower}.h>\n")
endforeach()
get_filename_component(PROTON_TOOLCHAIN ${CMAKE_TOOLCHAIN_FILE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
set(PROTON_LIBS
    ${PROTON_BUILD}/cpp/libqpid-proton-cpp-static.a
    ${PROTON_BUILD}/c/libqpid-proton-proactor-static.a
    ${PROTON_BUILD}/c/libqpid-proton-core-static.a)
set(PROTON_TARGETS qpid-proton-cpp-static qpid-proton-proactor-static qpid-proton-core-static)
# Make's jobserver reaches the inner build only through $(MAKE).
if(CMAKE_GENERATOR MATCHES "Make")
    set(PROTON_BUILD_COMMAND "$(MAKE)" ${PROTON_TARGETS})
else()
    set(PROTON_BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${PROTON_TARGETS})
endif()
ExternalProject_Add(proton_build
    PREFIX ${PROTON_PREFIX}
    SOURCE_DIR ${PROTON_COPY}
    BINARY_DIR ${PROTON_BUILD}
    DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROTON_COPY}
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROTON_SRC} ${PROTON_COPY}
    PATCH_COMMAND sed -i "s/tmpctx = false/tmpctx = NULL/" c/src/ssl/schannel.cpp
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROTON_TOOLCHAIN}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
        -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
        "-DCMAKE_C_FLAGS=-I${PROTON_PREFIX}/mingw-include -w"
        "-DCMAKE_CXX_FLAGS=-I${PROTON_PREFIX}/mingw-include -w -fpermissive"
        -DBUILD_STATIC_LIBS=ON
        -DPROACTOR=iocp -DSSL_IMPL=schannel -DSASL_IMPL=none
        -DBUILD_BINDINGS=cpp -DENABLE_JSONCPP=OFF
        -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TLS=OFF
        -DENABLE_WARNING_ERROR=OFF -DENABLE_LINKTIME_OPTIMIZATION=OFF
        -DENABLE_BENCHMARKS=OFF -DENABLE_FUZZ_TESTING=OFF
        -DCMAKE_DISABLE_FIND_PACKAGE_SWIG=ON -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_CyrusSASL=ON
    BUILD_COMMAND ${PROTON_BUILD_COMMAND}
    BUILD_BYPRODUCTS ${PROTON_LIBS}
    INSTALL_COMMAND "")
# The C headers are Proton's copies in its build tree, beside the generated version.h.
set(PROTON_INCLUDE_DIRS ${PROTON_COPY}/cpp/include ${PROTON_BUILD}/c/include)
file(MAKE_DIRECTORY ${PROTON_INCLUDE_DIRS})
set(PROTON_PARTS "")
foreach(library IN LISTS PROTON_LIBS)
    get_filename_component(part ${library} NAME_WE)
    add_library(${part} STATIC IMPORTED)
    set_target_properties(${part} PROPERTIES IMPORTED_LOCATION ${library})
    add_dependencies(${part} proton_build)
    list(APPEND PROTON_PARTS ${part})
endforeach()
add_library(dep_proton INTERFACE)
target_include_directories(dep_proton SYSTEM INTERFACE ${PROTON_INCLUDE_DIRS})
# Without these the headers declare every function dllimport.
target_compile_definitions(dep_proton INTERFACE PN_CPP_DECLARE_STATIC PROTON_DECLARE_STATIC)
target_link_libraries(dep_proton INTERFACE ${PROTON_PARTS} secur32 crypt32 ws2_32 rpcrt4 Threads::Threads)

# gtest and gmock, static; no gtest_main, the test programs bring their own main.
add_library(corvel_gtest STATIC
    ${CORVEL_GTEST_SRC}/googletest/src/gtest-all.cc
    ${CORVEL_GTEST_SRC}/googlemock/src/gmock-all.cc)
target_include_directories(corvel_gtest SYSTEM PUBLIC
    ${CORVEL_GTEST_SRC}/googletest/include ${CORVEL_GTEST_SRC}/googlemock/include)
target_include_directories(corvel_gtest PRIVATE
    ${CORVEL_GTEST_SRC}/googletest ${CORVEL_GTEST_SRC}/googlemock)
corvel_third_party(corvel_gtest)

find_package(Threads REQUIRED)
target_link_libraries(corvel_gtest PUBLIC Threads::Threads)

add_library(dep_gtest INTERFACE)
target_link_libraries(dep_gtest INTERFACE corvel_gtest)
