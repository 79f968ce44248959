# Writes OUT: a C++ source holding the interface bootstrap script (IN) as
# bytes, reached through runtime::UIBootstrapText().
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ui_bootstrap.js; do not edit.\n#include <string_view>\n\nnamespace tavmo::runtime {\nnamespace {\nconst unsigned char kScript[] = {${bytes}0x00};\n}  // namespace\n\nstd::string_view UIBootstrapText() { return {reinterpret_cast<const char*>(kScript), ${size}}; }\n\n}  // namespace tavmo::runtime\n")
