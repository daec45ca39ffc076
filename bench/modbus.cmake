mrt_bench(modbus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_bench.cpp DEPS modbus services_client)
