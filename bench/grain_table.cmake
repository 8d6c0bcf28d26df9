# Cost of the grain field and the per-grain table against one frame's parse.
add_executable(gv_bench_grain_table ${CMAKE_CURRENT_SOURCE_DIR}/grain_table_bench.cpp)
target_link_libraries(gv_bench_grain_table PRIVATE gv_analysis benchmark::benchmark)
target_include_directories(gv_bench_grain_table PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(gv_bench_grain_table PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
if(NOT TARGET bench)
  add_custom_target(bench)
endif()
add_dependencies(bench gv_bench_grain_table)
