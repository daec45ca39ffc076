# The whole daemon as a process against the simulator, mosquitto and the manager stand-in.
if(MRT_BENCH AND TARGET modbus_rtutcp AND TARGET manager_standin AND TARGET gateway-sim AND TARGET kafka-mock)
  # Paho is the benchmark's independent subscriber; the daemon has its own client.
  # A plain librdkafka consumer reads the Kafka runs' log afterwards; pika
  # (tests/support/pika_consume.py) reads the RabbitMQ runs.
  find_package(PahoMqttCpp REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RDKAFKA_LOAD REQUIRED IMPORTED_TARGET rdkafka++ rdkafka)
  add_executable(daemon_load ${CMAKE_CURRENT_LIST_DIR}/daemon_load.cpp ${CMAKE_CURRENT_LIST_DIR}/load_support.cpp ${PROJECT_SOURCE_DIR}/tests/support/process.cpp
                             ${PROJECT_SOURCE_DIR}/tests/support/daemon.cpp ${PROJECT_SOURCE_DIR}/tests/support/rabbit_server.cpp)
  target_compile_options(daemon_load PRIVATE ${MRT_WARNINGS})
  target_include_directories(daemon_load PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(daemon_load PRIVATE GATEWAY_SIM_PATH="$<TARGET_FILE:gateway-sim>"
                                                 DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>"
                                                 KAFKA_MOCK_PATH="$<TARGET_FILE:kafka-mock>"
                                                 TEST_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support")
  target_link_libraries(daemon_load PRIVATE manager_standin modbus PahoMqttCpp::paho-mqttpp3 PkgConfig::RDKAFKA_LOAD)
  add_dependencies(daemon_load gateway-sim modbus_rtutcp kafka-mock)
endif()
