# Test helpers shared by the integration tests: include this file from a
# tests/*.cmake fragment and link `test_support`. Safe to include more than once.
include_guard(GLOBAL)

if(MRT_TESTS)
  # Every helper source here (a private broker, a process runner, ...).
  file(GLOB _support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  add_library(test_support STATIC ${_support_sources})
  target_include_directories(test_support PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(test_support PRIVATE ${MRT_WARNINGS})
  # Where the helper scripts (pymodbus_rtu_server.py, ...) live.
  target_compile_definitions(test_support PUBLIC MRT_TEST_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}")
endif()
