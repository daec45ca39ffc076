# The whole daemon publishing to Kafka, with kafka-mock as the cluster.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(MRT_TESTS AND TARGET manager_standin AND TARGET modbus_rtutcp AND TARGET kafka-mock)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RDKAFKA_E2E REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
  mrt_test(e2e_kafka_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e/kafka_daemon_test.cpp ${CMAKE_CURRENT_LIST_DIR}/support/faults_metrics.cpp
    DEPS manager_standin gateway_sim test_support PkgConfig::RDKAFKA_E2E
    LABEL integration
    TIMEOUT 300)
  target_compile_definitions(e2e_kafka_test PRIVATE MRT_DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>"
                                                    MRT_KAFKA_MOCK_PATH="$<TARGET_FILE:kafka-mock>")
  add_dependencies(e2e_kafka_test modbus_rtutcp kafka-mock)
endif()
