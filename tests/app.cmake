# Tests of the frame reader, sums, snapshots and the run.
add_library(gv_test_support STATIC support/frame_text.cpp)
target_include_directories(gv_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(gv_test_support PUBLIC gv_app)

gv_add_test(gv_reader_test SOURCES reader_test.cpp reader_differential_test.cpp LIBS gv_test_support)

add_library(gv_test_process STATIC support/subprocess.cpp)
target_include_directories(gv_test_process PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

gv_add_test(gv_snapshot_test SOURCES snapshot_test.cpp LIBS gv_test_support gv_test_process)
gv_add_test(gv_run_test SOURCES run_test.cpp LIBS gv_test_support gv_test_process)
target_compile_definitions(gv_run_test PRIVATE GRAINVIEW_BIN="$<TARGET_FILE:grainview>")
add_dependencies(gv_run_test grainview)

find_package(PNG REQUIRED)
gv_add_test(gv_render_test SOURCES render_test.cpp LIBS gv_test_support gv_test_process gv_graphics PNG::PNG)

gv_add_test(gv_progress_test SOURCES progress_test.cpp LIBS gv_test_support gv_test_process util)
target_compile_definitions(gv_progress_test PRIVATE GRAINVIEW_BIN="$<TARGET_FILE:grainview>")
add_dependencies(gv_progress_test grainview)

gv_add_test(gv_command_line_test SOURCES command_line_test.cpp LIBS gv_app)

gv_add_test(gv_worker_pool_test SOURCES worker_pool_test.cpp LIBS gv_app)
