# Frames of 128^3 and 256^3 grids for the benchmark, made from 64^3 ones.
add_executable(tile_frames ${CMAKE_CURRENT_SOURCE_DIR}/tile_frames.cpp)
set_target_properties(tile_frames PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
