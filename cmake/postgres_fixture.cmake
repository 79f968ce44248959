# One private PostgreSQL cluster for the whole test run
# (scripts/postgres-private.sh): tests that need it are marked with
# tavmo_needs_postgres(<test> ...), which makes them require the "postgres"
# fixture and tells them, through TAVMO_TEST_POSTGRES, the folder holding the
# cluster's "dsn" (or "skip" with the reason the cluster could not start).
set(TAVMO_TEST_POSTGRES_DIR ${CMAKE_BINARY_DIR}/testtmp/postgres)
add_test(NAME postgres_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/postgres-private.sh start ${TAVMO_TEST_POSTGRES_DIR})
add_test(NAME postgres_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/postgres-private.sh stop ${TAVMO_TEST_POSTGRES_DIR})
tavmo_test_on_cpu(postgres_start postgres_stop)
set_tests_properties(postgres_start PROPERTIES FIXTURES_SETUP postgres)
set_tests_properties(postgres_stop PROPERTIES FIXTURES_CLEANUP postgres)

function(tavmo_needs_postgres)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED postgres)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TAVMO_TEST_POSTGRES=${TAVMO_TEST_POSTGRES_DIR}")
  endforeach()
endfunction()
