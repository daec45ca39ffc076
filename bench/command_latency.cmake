# A command's round trip through the driver core, idle and under polling (not a Google Benchmark).
if(MRT_BENCH)
  add_executable(command_latency ${CMAKE_CURRENT_LIST_DIR}/command_latency.cpp ${CMAKE_CURRENT_LIST_DIR}/load_support.cpp ${PROJECT_SOURCE_DIR}/tests/support/process.cpp)
  target_compile_options(command_latency PRIVATE ${MRT_WARNINGS})
  target_compile_definitions(command_latency PRIVATE GATEWAY_SIM_PATH="$<TARGET_FILE:gateway-sim>")
  target_link_libraries(command_latency PRIVATE services_modbus)
  add_dependencies(command_latency gateway-sim)
endif()
