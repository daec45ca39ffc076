if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_target.cpp PUBLIC_DEPS fuzz_support driver services_modbus)
endif()
mrt_fuzzer(stream_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_fuzz.cpp DEPS fuzz_stream)
