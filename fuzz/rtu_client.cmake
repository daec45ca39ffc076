if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_rtu_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtu_client_target.cpp PUBLIC_DEPS fuzz_support modbus)
endif()
mrt_fuzzer(rtu_client_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtu_client_fuzz.cpp DEPS fuzz_rtu_client)
