# Test helpers shared by the integration tests: include this file from a
# tests/*.cmake fragment and link `test_support`. Safe to include more than once.
include_guard(GLOBAL)

if(MRT_TESTS)
  add_library(test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
  target_include_directories(test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(test_support PRIVATE ${MRT_WARNINGS})
  # Where the helper scripts (pymodbus_rtu_server.py, ...) live.
  target_compile_definitions(test_support PUBLIC MRT_TEST_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}")
endif()
