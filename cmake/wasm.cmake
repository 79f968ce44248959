# WebAssembly modules built into the executable (src/lib/wasm).
#
#   tavmo_wat_module(<out-var> <name> <file.wat>)
#       assembles a text module with wat2wasm into <build dir>/<name>.wasm
#       and sets <out-var> to its path.
#   tavmo_wasm2c(<target> <name> <file.wasm> [OPT <flags>])
#       translates the module with wasm2c, fits the output to lib/wasm's
#       runtime (src/lib/wasm/wasm2c_adapt.py) and adds the C files to
#       <target>; the module is then `wasm_builtin_<name>` (lib/wasm/builtin.h).
#       OPT: the optimisation flags of the translated code (the target's own
#       by default).
#
# Call both from the CMakeLists.txt that defines <target>.
find_program(TAVMO_WAT2WASM wat2wasm REQUIRED)
find_program(TAVMO_WASM2C wasm2c REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TAVMO_WASM2C_ADAPT ${CMAKE_SOURCE_DIR}/src/lib/wasm/wasm2c_adapt.py)
set(TAVMO_WASM_RT_INCLUDE ${CMAKE_SOURCE_DIR}/src/lib/wasm/rt)

function(tavmo_wat_module out name wat)
  set(wasm ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm)
  add_custom_command(OUTPUT ${wasm}
    COMMAND ${TAVMO_WAT2WASM} ${wat} -o ${wasm}
    DEPENDS ${wat} VERBATIM)
  set(${out} ${wasm} PARENT_SCOPE)
endfunction()

function(tavmo_wasm2c target name wasm)
  cmake_parse_arguments(W "" "" "OPT" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wasm2c_${name})
  add_custom_command(OUTPUT ${dir}/${name}.c ${dir}/${name}_adapter.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${TAVMO_WASM2C} ${wasm} -n ${name} -o ${dir}/${name}_raw.c
    COMMAND ${Python3_EXECUTABLE} ${TAVMO_WASM2C_ADAPT} ${name} ${dir}/${name}_raw.c ${dir}/${name}_raw.h
            ${dir}/${name}.c ${dir}/${name}_adapter.c
    DEPENDS ${wasm} ${TAVMO_WASM2C_ADAPT} VERBATIM)
  set(sources ${dir}/${name}.c ${dir}/${name}_adapter.c)
  target_sources(${target} PRIVATE ${sources})
  # Generated code: its own include of the runtime header, no warnings of
  # ours, never batched with the target's own files.
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON
    INCLUDE_DIRECTORIES "${TAVMO_WASM_RT_INCLUDE};${dir}"
    COMPILE_OPTIONS "-w;${W_OPT}")
endfunction()

# Guests of the tests (tests/guests), C built with clang for wasm32-wasi
# and Debian's wasi-libc.
#
#   tavmo_wasm_guest(<name> SOURCES <file.c>... [WASI] [REACTOR] [FLAGS <flags>...])
#       builds <build dir>/<name>.wasm (target tavmo_guest_<name>). Without
#       WASI: a module of exports only (no C library start, no entry
#       point); the C library's pure functions may be linked in. WASI: a
#       command with its _start (REACTOR: a reactor with its _initialize).
#       FLAGS: more compiler and linker flags.
find_program(TAVMO_GUEST_CC clang-14 REQUIRED)
function(tavmo_wasm_guest name)
  cmake_parse_arguments(G "WASI;REACTOR" "" "SOURCES;FLAGS" ${ARGN})
  set(wasm ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm)
  set(sources "")
  foreach(s ${G_SOURCES})
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(G_WASI AND G_REACTOR)
    set(model -mexec-model=reactor)
  elseif(G_WASI)
    set(model "")
  else()
    set(model -mexec-model=reactor -nostartfiles -Wl,--no-entry)
  endif()
  set(werror "")
  if(TAVMO_WERROR)
    set(werror -Werror)
  endif()
  add_custom_command(OUTPUT ${wasm}
    COMMAND ${TAVMO_GUEST_CC} --target=wasm32-wasi -O2 -Wall -Wextra ${werror} ${model} ${G_FLAGS}
            -I${CMAKE_CURRENT_SOURCE_DIR} ${sources} -o ${wasm}
    DEPENDS ${sources} ${headers} VERBATIM)
  add_custom_target(tavmo_guest_${name} ALL DEPENDS ${wasm})
endfunction()
