# Compressed frame files: the decompression thread and the reader behind it
# against the libraries decoding into memory.
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
add_executable(gv_bench_decompress ${CMAKE_CURRENT_SOURCE_DIR}/decompress_bench.cpp)
target_link_libraries(gv_bench_decompress PRIVATE gv_reading gv_tools benchmark::benchmark ZLIB::ZLIB PkgConfig::ZSTD)
target_include_directories(gv_bench_decompress PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(gv_bench_decompress PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
if(NOT TARGET bench)
  add_custom_target(bench)
endif()
add_dependencies(bench gv_bench_decompress)
