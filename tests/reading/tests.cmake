gv_add_test(gv_reader_test SOURCES reading/reader_test.cpp reading/reader_differential_test.cpp LIBS gv_test_support)
gv_add_test(gv_store_pages_test SOURCES reading/store_pages_test.cpp LIBS gv_test_support)

# The reader's libFuzzer target, with clang: scripts/fuzz.sh configures a
# build directory of its own with this option (and the sanitizers) and runs it.
option(GRAINVIEW_FUZZ_TARGET "Build the reader's fuzz target (needs clang as the compiler)" OFF)
if(GRAINVIEW_FUZZ_TARGET)
  add_executable(reader_fuzz reading/fuzz/reader_fuzz.cpp)
  target_compile_options(reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(reader_fuzz PRIVATE -fsanitize=fuzzer)
  target_include_directories(reader_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(reader_fuzz PRIVATE gv_reading)
endif()
# Compressed input; the test makes its gzip and zstd files itself.
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
gv_add_test(gv_decompress_test SOURCES reading/decompress_test.cpp LIBS gv_test_support gv_test_process ZLIB::ZLIB PkgConfig::ZSTD)
gv_program_test(gv_decompress_test)

# Its own program: it counts the heap through a replaced operator new.
gv_add_test(gv_reader_long_token_test SOURCES reading/long_token_test.cpp LIBS gv_test_support)

# The program reading frames from a pipe that its writer holds open.
gv_add_test(gv_pipe_frame_test SOURCES reading/pipe_frame_test.cpp LIBS gv_test_support gv_test_process)
gv_program_test(gv_pipe_frame_test)
