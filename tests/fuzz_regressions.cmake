# Every kept fuzz input (seeds and crash inputs) replayed through the bodies of
# the fuzz targets (fuzz/*_target.cpp) in the normal build.
mrt_test(fuzz_replay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/replay_test.cpp
  DEPS fuzz_config fuzz_decode fuzz_modbus fuzz_settings fuzz_stream fuzz_rtu_client
  LABEL unit)
if(TARGET fuzz_replay_test)
  target_compile_definitions(fuzz_replay_test PRIVATE MRT_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
endif()
