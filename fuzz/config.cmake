if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_target.cpp PUBLIC_DEPS fuzz_support services_device)
endif()
mrt_fuzzer(config_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fuzz.cpp DEPS fuzz_config)
