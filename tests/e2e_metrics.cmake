# The daemon's /metrics endpoint during a run with a healthy and two dead gateways.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET manager_standin AND TARGET modbus_rtutcp)
  mrt_test(e2e_metrics_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/metrics_test.cpp
    DEPS manager_standin gateway_sim test_support driver
    LABEL integration
    TIMEOUT 300)
  target_compile_definitions(e2e_metrics_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  add_dependencies(e2e_metrics_test modbus_rtutcp)
endif()
