# What TLS costs the MQTT client per W1 poll, against a private mosquitto.
if(MRT_BENCH AND TARGET mq)
  add_executable(mqtt_tls_load ${CMAKE_CURRENT_LIST_DIR}/mqtt_tls_load.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/process.cpp
                               ${PROJECT_SOURCE_DIR}/tests/support/tls_peers.cpp)
  target_compile_options(mqtt_tls_load PRIVATE ${MRT_WARNINGS})
  target_include_directories(mqtt_tls_load PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(mqtt_tls_load PRIVATE mq)
  # libmosquitto is optional: with it the same traffic also goes through it,
  # for the choice of MQTT client library.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBMOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
  endif()
  if(LIBMOSQUITTO_FOUND)
    target_compile_definitions(mqtt_tls_load PRIVATE MRT_WITH_LIBMOSQUITTO=1)
    target_link_libraries(mqtt_tls_load PRIVATE PkgConfig::LIBMOSQUITTO)
  endif()
endif()
