# Writes OUT: a C++ source holding each file of PACKS as a byte array,
# registered under its base name ("en" for locales/en.json). PACKS is
# separated by "|".
string(REPLACE "|" ";" PACKS "${PACKS}")
set(body "// Generated from the language packs; do not edit.\n#include \"edge/srvtext/embedded.h\"\n\nnamespace tavmo::srvtext::embedded {\nnamespace {\n")
set(table "")
foreach(pack ${PACKS})
  get_filename_component(code ${pack} NAME_WE)
  string(MAKE_C_IDENTIFIER "${code}" ident)
  file(READ ${pack} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char k_${ident}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${code}\", std::string_view(reinterpret_cast<const char*>(k_${ident}), ${size})},\n")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const Pack> Packs() {\n  static const Pack packs[] = {\n${table}  };\n  return packs;\n}\n\n}  // namespace tavmo::srvtext::embedded\n")
file(WRITE ${OUT} "${body}")
