# What the fuzz target bodies share. The bodies are libraries so that the
# replay test (tests/fuzz/) runs kept inputs through them in the normal build.
if(MRT_FUZZ OR MRT_TESTS)
  mrt_library(fuzz_support SOURCES ${CMAKE_CURRENT_LIST_DIR}/support.cpp PUBLIC_DEPS logger)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # FuzzedDataProvider is a header of clang's; g++ finds it with the installed clang.
    file(GLOB _fdp_headers /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
    list(SORT _fdp_headers)
    list(REVERSE _fdp_headers)
    if(NOT _fdp_headers)
      message(FATAL_ERROR "fuzzer/FuzzedDataProvider.h not found: install libclang-rt-16-dev (scripts/install-deps.sh)")
    endif()
    # Copied alone: clang's include folder also holds its own <stddef.h> and
    # friends, which g++ must not see.
    list(GET _fdp_headers 0 _fdp_header)
    configure_file(${_fdp_header} ${CMAKE_BINARY_DIR}/fuzz-include/fuzzer/FuzzedDataProvider.h COPYONLY)
    target_include_directories(fuzz_support SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/fuzz-include)
  endif()
endif()
