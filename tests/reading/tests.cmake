gv_add_test(gv_reader_test SOURCES reading/reader_test.cpp reading/reader_differential_test.cpp LIBS gv_test_support)

# The reader's libFuzzer target, with clang (scripts/fuzz.sh builds and runs it).
option(GRAINVIEW_FUZZ_TARGET "Build the reader's fuzz target (needs clang as the compiler)" OFF)
if(GRAINVIEW_FUZZ_TARGET)
  add_executable(reader_fuzz reading/fuzz/reader_fuzz.cpp)
  target_compile_options(reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(reader_fuzz PRIVATE gv_reading)
endif()
