# The platform link against the manager stand-in, with the real Modbus driver
# polling the gateway simulator.
include(${CMAKE_CURRENT_LIST_DIR}/support/support.cmake)

mrt_test(link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link/link_test.cpp
  DEPS driver manager_standin services_modbus gateway_sim test_support
  LABEL integration
  TIMEOUT 300)
