if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_modbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_target.cpp PUBLIC_DEPS fuzz_support modbus)
endif()
mrt_fuzzer(modbus_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/modbus_fuzz.cpp DEPS fuzz_modbus)
