# The number formatter against the C library's "%e" on a block of sums.
# scripts/bench.sh (make bench) runs every gv_bench_* in this folder.
add_executable(gv_bench_number_text ${CMAKE_CURRENT_SOURCE_DIR}/number_text_bench.cpp)
target_link_libraries(gv_bench_number_text PRIVATE gv_number_text benchmark::benchmark)
target_include_directories(gv_bench_number_text PRIVATE ${PROJECT_SOURCE_DIR})
