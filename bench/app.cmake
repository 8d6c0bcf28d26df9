# The end-to-end yardstick and the reader's micro-benchmarks.
add_executable(baseline_fscanf baseline_fscanf.cpp)
set_target_properties(baseline_fscanf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
