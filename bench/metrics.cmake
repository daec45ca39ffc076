mrt_bench(metrics_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp DEPS services_client)
