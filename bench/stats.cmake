# Cost of the per-frame grain statistics.
add_executable(gv_bench_stats stats_bench.cpp)
target_link_libraries(gv_bench_stats PRIVATE gv_analysis benchmark::benchmark)
