mrt_fuzzer(decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.cpp DEPS services_device)
