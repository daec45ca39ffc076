mrt_fuzzer(modbus_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_fuzz.cpp DEPS modbus)
