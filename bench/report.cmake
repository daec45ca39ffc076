# Point publishing: caller-side hand-off and end to end through mosquitto.
if(MRT_BENCH AND TARGET driver AND TARGET mq)
  include(${PROJECT_SOURCE_DIR}/tests/support/support.cmake)
  mrt_bench(report_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_bench.cpp DEPS driver mq)
  if(TARGET test_support)
    target_link_libraries(report_bench PRIVATE test_support)
    target_compile_definitions(report_bench PRIVATE REPORT_BENCH_BROKER)
  endif()
endif()
