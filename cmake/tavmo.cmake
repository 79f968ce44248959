# Package helper: one static library per directory under src/, named after
# its package path (src/catalogue/db/drivers/sqlite -> tavmo_db_drivers_sqlite;
# src/areas.txt says which area folders are part of the name), built from
# every .cpp file beside the CMakeLists.txt except *_test.cpp. The test
# files, if any, become an object library (<library>_test) that the test
# executable of the package's area links (tavmo_<area>_tests, made by
# tavmo_area_tests() once every package is known); CTest runs the
# package's tests under the package's name (db_drivers_sqlite), through
# that executable's --tests-in option (cmake/test_main.cpp). With
# TESTS_PER_FILE each test file is a CTest test of its own instead,
# <package>_<file> (storageplugin_protocol for protocol_test.cpp).
#
#   tavmo_package(DEPS tavmo_base fmt::fmt ... [TEST_DEPS ...] [EXTRA_SOURCES ...] [TESTS_PER_FILE])
#   tavmo_package_test(NAME name [ARGS ...])   another CTest test of the package's tests
#
# Build cost (see CONTRIBUTING.md):
# - Each library and test executable is a unity build: its .cpp files are
#   compiled TAVMO_UNITY_BATCH at a time in one translation unit. A file
#   whose file-local names cannot share a unit is left out with
#     set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# - Libraries compile at the build type's level (-O2 for Release); test
#   executables at TAVMO_TEST_OPT (-O0) without debug information.
# - TAVMO_PCH: libraries and benchmarks share the precompiled header
#   cmake/pch.h, test executables cmake/pch_test.h (the same plus
#   GoogleTest). With GCC 12 a TU that loads one redoes the header's
#   template instantiations and costs more than parsing what it includes,
#   so a GCC build goes without. Clang (16 or later: libstdc++ 12's
#   <expected> needs its concepts; Debian's clang-19) keeps the
#   instantiations in the header (-fpch-instantiate-templates) and builds
#   with it by default: configure with
#     CC=clang-19 CXX=clang++-19 cmake ...
#   A cold build's compile CPU, same steps and load, against GCC 12 without
#   (notes of issue 165): library units -29%, test units -60%.

option(TAVMO_UNITY "Compile each package in unity batches" ON)
set(TAVMO_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
set(TAVMO_TEST_OPT "-O0" CACHE STRING "Optimisation flags for test executables")

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "Clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s <expected>: use Clang 16 or later "
                      "(Debian: apt-get install clang-19, then CC=clang-19 CXX=clang++-19)")
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(tavmo_pch_default ON)
else()
  set(tavmo_pch_default OFF)
endif()
option(TAVMO_PCH "Compile with the precompiled headers cmake/pch.h and cmake/pch_test.h" ${tavmo_pch_default})

# Precompiled headers (TAVMO_PCH): one for libraries and benchmarks, one for
# tests. Each links what its users link (threads, fmt, json, GoogleTest) so
# that the flags that matter to a precompiled header are the same.
if(TAVMO_PCH)
  add_library(tavmo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tavmo_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(tavmo_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)

  add_library(tavmo_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(tavmo_pch_test PUBLIC fmt::fmt nlohmann_json::nlohmann_json Threads::Threads
                                              GTest::gmock GTest::gtest)
  target_precompile_headers(tavmo_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)
endif()

function(tavmo_test_flags target)
  separate_arguments(opt UNIX_COMMAND "${TAVMO_TEST_OPT}")
  # After the build type's flags, so these win.
  target_compile_options(${target} PRIVATE ${opt} -g0)
endfunction()
if(TAVMO_PCH)
  tavmo_test_flags(tavmo_pch_test)
endif()

function(tavmo_use_pch target)
  if(TAVMO_PCH)
    target_precompile_headers(${target} REUSE_FROM tavmo_pch)
    tavmo_pch_skip_c(${target})
  endif()
endfunction()

# The precompiled headers are C++ ones: the C files of a target (the
# WebAssembly runtime, translated modules), which may be added after the
# target is made, compile without, once the folder is read.
function(tavmo_pch_skip_c target)
  # (A deferred call reads its arguments when it runs: the name goes in as text.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tavmo_pch_skip_c_now [[${target}]])")
endfunction()
function(tavmo_pch_skip_c_now target)
  get_target_property(sources ${target} SOURCES)
  foreach(s ${sources})
    if(s MATCHES "\\.c$")
      set_source_files_properties(${s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# For executables built from test files outside the package helper.
function(tavmo_test_target target)
  tavmo_test_flags(${target})
  if(TAVMO_PCH)
    target_precompile_headers(${target} REUSE_FROM tavmo_pch_test)
    tavmo_pch_skip_c(${target})
  endif()
  tavmo_unity(${target})
endfunction()

function(tavmo_unity target)
  if(TAVMO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TAVMO_UNITY_BATCH})
    # In a batch every .cpp but the unit's own file counts as a header, so
    # GCC would warn about each of their types that uses a file-local one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# The area folders that only group packages (src/areas.txt: every area not
# marked "named").
file(STRINGS ${CMAKE_SOURCE_DIR}/src/areas.txt tavmo_area_lines REGEX "^[a-z]")
set(TAVMO_GROUPING_AREAS "")
foreach(line ${tavmo_area_lines})
  if(NOT line MATCHES "[ \t]named")
    string(REGEX MATCH "^[a-z]+" area "${line}")
    list(APPEND TAVMO_GROUPING_AREAS ${area})
  endif()
endforeach()

function(tavmo_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(FIND "${rel}" "/" slash)
  if(slash GREATER 0)
    string(SUBSTRING "${rel}" 0 ${slash} area)
    if(area IN_LIST TAVMO_GROUPING_AREAS)
      math(EXPR rest "${slash} + 1")
      string(SUBSTRING "${rel}" ${rest} -1 rel)
    endif()
  endif()
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "tavmo_${name}" PARENT_SCOPE)
endfunction()

function(tavmo_package)
  cmake_parse_arguments(P "TESTS_PER_FILE" "" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  tavmo_package_name(lib)
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM sources ${test_sources})
  endif()
  list(APPEND sources ${P_EXTRA_SOURCES})
  if(NOT sources)
    # Header-only (or not yet written) package.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${P_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    return()
  endif()
  add_library(${lib} STATIC ${sources})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${P_DEPS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  tavmo_use_pch(${lib})
  tavmo_unity(${lib})
  if(test_sources)
    set(test ${lib}_test)
    string(REGEX REPLACE "^tavmo_" "" test_name "${lib}")
    add_library(${test} OBJECT ${test_sources})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest)
    tavmo_test_target(${test})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX MATCH "^[^/]+" area "${rel}")
    tavmo_test_group_add(${area} ${test})
    if(P_TESTS_PER_FILE)
      foreach(f ${test_sources})
        get_filename_component(stem ${f} NAME_WE)
        string(REGEX REPLACE "_test$" "" stem "${stem}")
        tavmo_package_test(NAME ${test_name}_${stem} FILES ${f})
      endforeach()
    else()
      # The files of the package that have a test of their own
      # (tavmo_package_test with FILES and no ARGS, later in the same
      # folder) are left out of the package's, so no case runs twice.
      set_property(DIRECTORY PROPERTY TAVMO_PACKAGE_TEST_TARGET ${test})
      tavmo_package_test(NAME ${test_name} ARGS "$<TARGET_PROPERTY:${test},TAVMO_TESTS_ELSEWHERE>")
    endif()
  endif()
endfunction()

# The test executable of an area (or of a group of tests/) that the
# package's tests are linked into.
function(tavmo_test_group_add group objects)
  set_property(GLOBAL APPEND PROPERTY TAVMO_TEST_GROUPS ${group})
  set_property(GLOBAL APPEND PROPERTY TAVMO_TEST_GROUP_${group} ${objects})
  set_property(DIRECTORY PROPERTY TAVMO_TEST_GROUP ${group})
endfunction()

# An area's executable is tavmo_<area>_tests, that of a group of tests/
# (tests_<peer>) tavmo_tests_<peer>.
function(tavmo_test_group_executable group out)
  if(group MATCHES "^tests_(.+)$")
    set(${out} tavmo_tests_${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} tavmo_${group}_tests PARENT_SCOPE)
  endif()
endfunction()

# A CTest test running the tests of the current package (or of the files
# given with FILES) in its group's executable (by default the group of the
# directory's last tavmo_test_group_add), with ARGS (e.g. a --gtest_filter).
function(tavmo_package_test)
  cmake_parse_arguments(T "" "NAME;GROUP" "ARGS;FILES" ${ARGN})
  set(group ${T_GROUP})
  if(NOT group)
    get_property(group DIRECTORY PROPERTY TAVMO_TEST_GROUP)
  endif()
  tavmo_test_group_executable(${group} exe)
  set(scopes "")
  if(T_FILES)
    get_property(package_test DIRECTORY PROPERTY TAVMO_PACKAGE_TEST_TARGET)
    foreach(f ${T_FILES})
      list(APPEND scopes --tests-in=${f})
      get_filename_component(dir ${f} DIRECTORY)
      if(package_test AND NOT T_ARGS AND NOT T_GROUP AND dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
        set_property(TARGET ${package_test} APPEND PROPERTY TAVMO_TESTS_ELSEWHERE --tests-not-in=${f})
      endif()
    endforeach()
  else()
    set(scopes --tests-in=${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${exe} ${scopes} ${T_ARGS} COMMAND_EXPAND_LISTS)
  # Labelled by group (the area, or tests_<peer>): ctest -L '^lib$'.
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "TAVMO_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp" LABELS ${group})
  tavmo_test_on_cpu(${T_NAME})
endfunction()

# scripts/test.sh gives ctest a resources file with one "cpus" slot per CPU
# and a few "clock" slots, and runs more tests
# at once than there are CPUs: a test takes a CPU's slot, so no more of
# them run at once than there are CPUs, while one that spends its minutes
# waiting on the server's own clock (a first check two minutes after
# start, a digest's window) takes a clock slot instead and runs beside
# them (tavmo_test_waits_on_clock). A ctest run without that file ignores both.
function(tavmo_test_on_cpu)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "cpus:1")
endfunction()
function(tavmo_test_waits_on_clock)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "clock:1")
endfunction()

# The main function every test executable shares (cmake/test_main.cpp).
add_library(tavmo_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
target_link_libraries(tavmo_test_main PUBLIC GTest::gtest Threads::Threads tavmo_base)
tavmo_test_flags(tavmo_test_main)

# One executable per group, linking the test objects of its packages. Called
# once every package and test file has been added. A group member that
# needs its symbols exported (ENABLE_EXPORTS, for named frames in logged
# stacks) gets them exported for the whole executable. A member with a main
# of its own (TAVMO_OWN_MAIN) does not take the shared one.
function(tavmo_test_executables)
  get_property(groups GLOBAL PROPERTY TAVMO_TEST_GROUPS)
  list(REMOVE_DUPLICATES groups)
  foreach(group ${groups})
    get_property(objects GLOBAL PROPERTY TAVMO_TEST_GROUP_${group})
    tavmo_test_group_executable(${group} exe)
    add_executable(${exe} ${CMAKE_SOURCE_DIR}/cmake/test_none.cpp)
    set(main tavmo_test_main)
    foreach(o ${objects})
      target_link_libraries(${exe} PRIVATE ${o})
      get_target_property(exports ${o} ENABLE_EXPORTS)
      if(exports)
        set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
      endif()
      get_target_property(own_main ${o} TAVMO_OWN_MAIN)
      if(own_main)
        set(main "")
      endif()
      get_target_property(needs ${o} TAVMO_TEST_NEEDS)
      if(needs)
        add_dependencies(${exe} ${needs})
      endif()
    endforeach()
    target_link_libraries(${exe} PRIVATE ${main} GTest::gmock GTest::gtest Threads::Threads)
  endforeach()
endfunction()
