# The MQTT connector and the application object against a private mosquitto.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

mrt_test(mq_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mq/mq_integration_test.cpp
  DEPS driver mq test_support nlohmann_json::nlohmann_json
  LABEL integration)
