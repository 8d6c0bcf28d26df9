# Cost of one render's worth of boxes through the drawing layer.
add_executable(gv_bench_graphics ${CMAKE_CURRENT_SOURCE_DIR}/graphics_bench.cpp)
target_link_libraries(gv_bench_graphics PRIVATE gv_graphics benchmark::benchmark)
target_include_directories(gv_bench_graphics PRIVATE ${PROJECT_SOURCE_DIR})

if(NOT TARGET bench)
  add_custom_target(bench)
endif()
add_dependencies(bench gv_bench_graphics)
