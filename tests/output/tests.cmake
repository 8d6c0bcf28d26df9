gv_add_test(gv_number_text_test SOURCES output/number_text_test.cpp LIBS gv_number_text)
gv_add_test(gv_snapshot_test SOURCES output/snapshot_test.cpp LIBS gv_output gv_analysis gv_number_text gv_test_process)
gv_add_test(gv_coarsening_plot_test SOURCES output/coarsening_plot_test.cpp LIBS gv_plot gv_analysis gv_runtime gv_test_process PNG::PNG)
gv_add_test(gv_stats_csv_test SOURCES output/stats_csv_test.cpp LIBS gv_output)
gv_add_test(gv_snapshot_safety_test SOURCES output/snapshot_safety_test.cpp LIBS gv_output gv_number_text gv_test_process)
gv_add_test(gv_snapshot_stream_test SOURCES output/snapshot_stream_test.cpp LIBS gv_output gv_number_text gv_test_process)
# The HDF5 export, the grain table and the new statistics columns, read back
# with h5py by a script that computes them on its own.
add_executable(gv_field_export_fixture output/field_export_fixture.cpp)
target_link_libraries(gv_field_export_fixture PRIVATE gv_runtime gv_analysis)
target_include_directories(gv_field_export_fixture PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(gv_field_export_fixture PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# The system interpreter first: the Debian h5py and numpy belong to it.
find_program(GV_READBACK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(GV_READBACK_PYTHON python3)
if(GV_READBACK_PYTHON)
  add_test(NAME field_export_read_back
    COMMAND ${GV_READBACK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/output/field_export_check.py
            $<TARGET_FILE:gv_field_export_fixture>)
  set_tests_properties(field_export_read_back PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME field_export_cell_read_back
    COMMAND ${GV_READBACK_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/output/field_export_cell_check.py
            $<TARGET_FILE:gv_field_export_fixture>)
  set_tests_properties(field_export_cell_read_back PROPERTIES SKIP_RETURN_CODE 77)
endif()
gv_add_test(gv_growth_fit_test SOURCES output/growth_fit_test.cpp LIBS gv_plot)
gv_add_test(gv_output_file_test SOURCES output/output_file_test.cpp LIBS gv_output_file gv_test_process)
gv_add_test(gv_snapshot_text_test SOURCES output/snapshot_text_test.cpp LIBS gv_output gv_number_text)
