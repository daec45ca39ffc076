# What TLS costs the MQTT client per W1 poll, against a private mosquitto.
if(MRT_BENCH AND TARGET mq)
  add_executable(mqtt_tls_load ${CMAKE_CURRENT_LIST_DIR}/mqtt_tls_load.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/process.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/tls_peers.cpp)
  target_compile_options(mqtt_tls_load PRIVATE ${MRT_WARNINGS})
  target_include_directories(mqtt_tls_load PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(mqtt_tls_load PRIVATE mq)
endif()
