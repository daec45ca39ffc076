# The polling core against the simulator in its own process (not a Google Benchmark).
if(MRT_BENCH)
  add_executable(poll_load ${CMAKE_CURRENT_LIST_DIR}/poll_load.cpp ${CMAKE_CURRENT_LIST_DIR}/load_support.cpp ${PROJECT_SOURCE_DIR}/tests/support/process.cpp)
  target_compile_options(poll_load PRIVATE ${MRT_WARNINGS})
  target_compile_definitions(poll_load PRIVATE GATEWAY_SIM_PATH="$<TARGET_FILE:gateway-sim>")
  target_link_libraries(poll_load PRIVATE services_modbus)
  add_dependencies(poll_load gateway-sim)
endif()
