# TLS to the brokers against mosquitto's and RabbitMQ's TLS listeners.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

if(TARGET mq)
  mrt_test(tls_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls/tls_test.cpp
    DEPS mq test_support
    LABEL integration
    TIMEOUT 300)
endif()
