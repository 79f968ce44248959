# One private slapd (scripts/slapd-private.sh) for the whole test run; the
# tests that need it are marked with tavmo_needs_slapd(<test> ...), which
# makes them require the "slapd" fixture and tells them, through
# TAVMO_TEST_SLAPD, the folder holding its ports, CA and administrator (or
# "skip" with the reason it could not start). Each test works in a subtree
# of its own under the base entry.
set(TAVMO_TEST_SLAPD_DIR ${CMAKE_BINARY_DIR}/testtmp/slapd)
add_test(NAME slapd_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/slapd-private.sh start ${TAVMO_TEST_SLAPD_DIR})
add_test(NAME slapd_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/slapd-private.sh stop ${TAVMO_TEST_SLAPD_DIR})
tavmo_test_on_cpu(slapd_start slapd_stop)
set_tests_properties(slapd_start PROPERTIES FIXTURES_SETUP slapd)
set_tests_properties(slapd_stop PROPERTIES FIXTURES_CLEANUP slapd)

function(tavmo_needs_slapd)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED slapd)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TAVMO_TEST_SLAPD=${TAVMO_TEST_SLAPD_DIR}")
  endforeach()
endfunction()
