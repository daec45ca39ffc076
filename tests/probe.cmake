# The commissioning probe against pymodbus, an independent slave, and the
# probe command as a process (Ctrl-C).
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET probe AND TARGET modbus_rtutcp)
  mrt_test(probe_integration_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe/probe_integration_test.cpp
    DEPS probe gateway_sim test_support
    LABEL integration
    TIMEOUT 300)
  target_compile_definitions(probe_integration_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  add_dependencies(probe_integration_test modbus_rtutcp)
endif()
