# Debian source packages built here rather than linked from Debian's binaries: all of the
# Windows build's libraries, and jsoncpp for the sanitizer builds, instrumented like the code
# that calls it. scripts/install-deps unpacks them (apt-get source) into CORVEL_WIN_SRC.
set(CORVEL_WIN_SRC "${CMAKE_SOURCE_DIR}/.cache/win-src" CACHE PATH
    "Folder holding the unpacked Debian sources of imgui, libjsoncpp, spdlog, fmtlib, zint and cpp-httplib")

# Unpacked source trees are named PACKAGE-UPSTREAMVERSION; the newest one wins.
function(corvel_find_win_source out package marker)
    file(GLOB candidates LIST_DIRECTORIES true "${CORVEL_WIN_SRC}/${package}-[0-9]*")
    set(found "")
    foreach(candidate IN LISTS candidates)
        if(IS_DIRECTORY "${candidate}" AND EXISTS "${candidate}/${marker}")
            list(APPEND found "${candidate}")
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "No unpacked '${package}' source in ${CORVEL_WIN_SRC} "
                            "(looked for ${package}-*/${marker}): run scripts/install-deps")
    endif()
    list(SORT found COMPARE NATURAL ORDER DESCENDING)
    list(GET found 0 newest)
    set(${out} "${newest}" PARENT_SCOPE)
endfunction()

# Third-party code: build it, but keep its warnings out of our output.
function(corvel_third_party target)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -w)
endfunction()

# jsoncpp as dep_jsoncpp, the target LinuxDeps.cmake and WindowsDeps.cmake both provide.
macro(corvel_jsoncpp_from_source)
    corvel_find_win_source(JSONCPP_SRC libjsoncpp src/lib_json/json_value.cpp)
    add_library(dep_jsoncpp STATIC
        ${JSONCPP_SRC}/src/lib_json/json_reader.cpp
        ${JSONCPP_SRC}/src/lib_json/json_value.cpp
        ${JSONCPP_SRC}/src/lib_json/json_writer.cpp)
    target_include_directories(dep_jsoncpp SYSTEM PUBLIC ${JSONCPP_SRC}/include)
    target_include_directories(dep_jsoncpp PRIVATE ${JSONCPP_SRC}/src/lib_json)
    corvel_third_party(dep_jsoncpp)
endmacro()
