# Package helper: one static library per directory under src/, named after
# its path (src/db/drivers/sqlite -> tavmo_db_drivers_sqlite), built from
# every .cpp file beside the CMakeLists.txt except *_test.cpp. The test
# files, if any, become one GoogleTest executable registered with CTest.
#
#   tavmo_package(DEPS tavmo_base fmt::fmt ... [TEST_DEPS ...])

# One precompiled header shared by every target.
add_library(tavmo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tavmo_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(tavmo_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)

function(tavmo_use_pch target)
  target_precompile_headers(${target} REUSE_FROM tavmo_pch)
endfunction()

function(tavmo_package_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "tavmo_${name}" PARENT_SCOPE)
endfunction()

function(tavmo_package)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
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
  if(test_sources)
    set(test ${lib}_test)
    string(REGEX REPLACE "^tavmo_" "" test_name "${lib}")
    add_executable(${test} ${test_sources})
    target_link_libraries(${test} PRIVATE ${lib} ${P_TEST_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
    tavmo_use_pch(${test})
    add_test(NAME ${test_name} COMMAND ${test})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "TAVMO_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp")
  endif()
endfunction()
