# The whole daemon as a process against the simulator, mosquitto and the manager stand-in.
if(MRT_BENCH AND TARGET modbus_rtutcp AND TARGET manager_standin AND TARGET gateway-sim)
  # Paho is the benchmark's independent subscriber; the daemon has its own client.
  find_package(PahoMqttCpp REQUIRED)
  add_executable(daemon_load ${CMAKE_CURRENT_LIST_DIR}/daemon_load.cpp ${CMAKE_CURRENT_LIST_DIR}/load_support.cpp ${PROJECT_SOURCE_DIR}/tests/support/process.cpp
                             ${PROJECT_SOURCE_DIR}/tests/support/daemon.cpp)
  target_compile_options(daemon_load PRIVATE ${MRT_WARNINGS})
  target_include_directories(daemon_load PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(daemon_load PRIVATE GATEWAY_SIM_PATH="$<TARGET_FILE:gateway-sim>"
                                                 DAEMON_PATH="$<TARGET_FILE:modbus_rtutcp>")
  target_link_libraries(daemon_load PRIVATE manager_standin modbus PahoMqttCpp::paho-mqttpp3)
  add_dependencies(daemon_load gateway-sim modbus_rtutcp)
endif()
