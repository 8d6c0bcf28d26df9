# The end-to-end yardstick and the reader's micro-benchmarks.
add_executable(baseline_fscanf baseline_fscanf.cpp)
set_target_properties(baseline_fscanf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Per-frame costs of reading, summing, rendering and writing snapshots.
add_executable(gv_bench_app ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp)
target_link_libraries(gv_bench_app PRIVATE gv_reading gv_analysis gv_output gv_view gv_graphics gv_test_scripted gv_tools benchmark::benchmark)
target_include_directories(gv_bench_app PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(gv_bench_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
if(NOT TARGET bench)
  add_custom_target(bench)
endif()
add_dependencies(bench gv_bench_app)

# The reader on one thread, per number form.
add_executable(gv_bench_reading ${CMAKE_CURRENT_SOURCE_DIR}/reading_bench.cpp)
target_link_libraries(gv_bench_reading PRIVATE gv_reading gv_tools benchmark::benchmark)
target_include_directories(gv_bench_reading PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(gv_bench_reading PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
add_dependencies(bench gv_bench_reading)
