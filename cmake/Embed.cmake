# Writes OUT, a C++ file defining one `const unsigned char NAME[]` and its size per file given
# as NAME=PATH pairs in FILES: web files built into the program. Run with cmake -P.
set(text "// Generated from the files named below; do not edit.\n#include <cstddef>\n\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(pair IN LISTS FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" length)
    math(EXPR size "${length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND text "// ${path}\nextern const unsigned char ${name}[] = {${bytes}0};\n"
                       "extern const std::size_t ${name}Size = ${size};\n\n")
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
