# The whole daemon as a process publishing to mosquitto over TLS.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET manager_standin AND TARGET modbus_rtutcp)
  mrt_test(e2e_tls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/tls_daemon_test.cpp
    DEPS manager_standin gateway_sim test_support
    LABEL integration
    TIMEOUT 300)
  target_compile_definitions(e2e_tls_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  add_dependencies(e2e_tls_test modbus_rtutcp)
endif()
