# Turns the keeper executable into a C++ source that returns its bytes.
# Usage: cmake -DIN=<keeper executable> -DOUT=<file.cpp> -P embed_keeper.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
set(body "// Generated from the keeper executable; do not edit.\n#include \"foundation/plugin/keeper.h\"\n\nnamespace ostrel::plugin {\n\n")
string(APPEND body "namespace {\nconst char image[] = {${bytes} 0};\n}  // namespace\n\n")
string(APPEND body "std::string_view keeperImage() { return std::string_view(image, ${size}); }\n\n}  // namespace ostrel::plugin\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
