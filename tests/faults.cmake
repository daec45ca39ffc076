# Fault injection of the whole daemon (tests/faults/) and the soak driver
# (tests/soak/). Quick cases run in CI; MRT_FAULTS_FULL=1 adds the long ones
# (scripts/faults.sh).
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET manager_standin AND TARGET modbus_rtutcp)
  mrt_test(faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults/plant.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/gateway_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/broker_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/manager_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/process_faults_test.cpp
    DEPS manager_standin gateway_sim test_support
    LABEL integration
    TIMEOUT 600)
  target_compile_definitions(faults_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  add_dependencies(faults_test modbus_rtutcp)
endif()
