# Fault injection of the whole daemon (tests/faults/) and the soak driver
# (tests/soak/). Quick cases run in CI; MRT_FAULTS_FULL=1 adds the long ones
# (scripts/faults.sh).
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET manager_standin AND TARGET modbus_rtutcp)
  mrt_test(faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults/plant.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/gateway_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/broker_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/outbox_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/manager_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/process_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/shared_line_faults_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/faults/shutdown_faults_test.cpp
    DEPS manager_standin gateway_sim test_support
    LABEL integration
    TIMEOUT 600)
  target_compile_definitions(faults_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  add_dependencies(faults_test modbus_rtutcp)
endif()

# The soak's driver: built on demand (tests/soak/soak.sh), in any build tree.
if(TARGET manager_standin AND TARGET modbus_rtutcp AND TARGET gateway-sim)
  set(_support ${CMAKE_CURRENT_LIST_DIR}/support)
  add_executable(soak-driver EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/soak/soak_driver.cpp
    ${_support}/daemon.cpp ${_support}/process.cpp ${_support}/faults_metrics.cpp ${_support}/faults_points.cpp
    ${_support}/faults_mosquitto.cpp ${_support}/faults_spawn.cpp)
  target_include_directories(soak-driver PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(soak-driver PRIVATE ${MRT_WARNINGS})
  target_compile_definitions(soak-driver PRIVATE MRT_SOAK_DAEMON="$<TARGET_FILE:modbus_rtutcp>"
                                                 MRT_SOAK_GATEWAY_SIM="$<TARGET_FILE:gateway-sim>"
                                                 MRT_TEST_SUPPORT_DIR="${_support}")
  target_link_libraries(soak-driver PRIVATE manager_standin Threads::Threads)
endif()
