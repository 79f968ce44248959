# One private MariaDB server for the whole test run (scripts/mariadb-private.sh):
# tests that need it are marked with tavmo_needs_mariadb(<test> ...), which
# makes them require the "mariadb" fixture and tells them, through
# TAVMO_TEST_MARIADB, the folder holding the server's "dsn" (or "skip" with
# the reason the server could not start).
set(TAVMO_TEST_MARIADB_DIR ${CMAKE_BINARY_DIR}/testtmp/mariadb)
add_test(NAME mariadb_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/mariadb-private.sh start ${TAVMO_TEST_MARIADB_DIR})
add_test(NAME mariadb_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/mariadb-private.sh stop ${TAVMO_TEST_MARIADB_DIR})
tavmo_test_on_cpu(mariadb_start mariadb_stop)
set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP mariadb)
set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP mariadb)

function(tavmo_needs_mariadb)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED mariadb)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TAVMO_TEST_MARIADB=${TAVMO_TEST_MARIADB_DIR}")
  endforeach()
endfunction()
