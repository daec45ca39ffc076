# Integration tests of the Modbus stack against pymodbus as an independent slave.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

mrt_test(modbus_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus/modbus_integration_test.cpp
  DEPS modbus test_support
  LABEL integration)
