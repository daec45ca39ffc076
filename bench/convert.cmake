mrt_bench(convert_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp DEPS convert)
