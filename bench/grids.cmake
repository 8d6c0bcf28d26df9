# Frames of 128^3 and 256^3 grids for the benchmark, made from 64^3 ones.
add_executable(tile_frames ${CMAKE_CURRENT_SOURCE_DIR}/tile_frames.cpp)
set_target_properties(tile_frames PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# The ceiling of a parallel read, and frames with unusual tokens.
add_executable(pread_ceiling ${CMAKE_CURRENT_SOURCE_DIR}/pread_ceiling.cpp)
target_link_libraries(pread_ceiling PRIVATE Threads::Threads)
add_executable(odd_tokens ${CMAKE_CURRENT_SOURCE_DIR}/odd_tokens.cpp)
add_executable(cube_frame ${CMAKE_CURRENT_SOURCE_DIR}/cube_frame.cpp)
set_target_properties(pread_ceiling odd_tokens cube_frame PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
