# One test OpenID provider (scripts/oidc-provider-private.sh) for the whole
# test run; the tests that need it are marked with
# tavmo_needs_oidc_provider(<test> ...), which makes them require the
# "oidc_provider" fixture and tells them, through TAVMO_TEST_OIDC, the
# folder holding its issuer (or "skip" with the reason it could not
# start). Each test registers clients of its own. The provider's counters
# are shared, so these tests take turns (RESOURCE_LOCK).
set(TAVMO_TEST_OIDC_DIR ${CMAKE_BINARY_DIR}/testtmp/oidc)
add_test(NAME oidc_provider_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/oidc-provider-private.sh start ${TAVMO_TEST_OIDC_DIR})
add_test(NAME oidc_provider_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/oidc-provider-private.sh stop ${TAVMO_TEST_OIDC_DIR})
tavmo_test_on_cpu(oidc_provider_start oidc_provider_stop)
set_tests_properties(oidc_provider_start PROPERTIES FIXTURES_SETUP oidc_provider)
set_tests_properties(oidc_provider_stop PROPERTIES FIXTURES_CLEANUP oidc_provider)

function(tavmo_needs_oidc_provider)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED oidc_provider)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "TAVMO_TEST_OIDC=${TAVMO_TEST_OIDC_DIR}")
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK oidc_provider)
  endforeach()
endfunction()
