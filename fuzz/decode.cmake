if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_target.cpp PUBLIC_DEPS fuzz_support services_device)
endif()
mrt_fuzzer(decode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_fuzz.cpp DEPS fuzz_decode)
