if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_target.cpp PUBLIC_DEPS fuzz_support driver)
endif()
mrt_fuzzer(settings_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz.cpp DEPS fuzz_settings)
