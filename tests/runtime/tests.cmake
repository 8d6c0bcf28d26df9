gv_add_test(gv_run_test SOURCES runtime/run_test.cpp LIBS gv_test_support gv_test_process)
gv_program_test(gv_run_test)
gv_add_test(gv_progress_test SOURCES runtime/progress_test.cpp LIBS gv_runtime gv_test_support gv_test_process util)
gv_program_test(gv_progress_test)
gv_add_test(gv_command_line_test SOURCES runtime/command_line_test.cpp LIBS gv_runtime)
gv_add_test(gv_stats_recorder_test SOURCES runtime/stats_recorder_test.cpp LIBS gv_runtime gv_test_process)
gv_add_test(gv_run_options_test SOURCES runtime/run_options_test.cpp LIBS gv_test_support gv_test_process PNG::PNG ZLIB::ZLIB PkgConfig::ZSTD)
gv_program_test(gv_run_options_test)
gv_add_test(gv_output_safety_test SOURCES runtime/output_safety_test.cpp LIBS gv_test_process)
gv_faults_program_test(gv_output_safety_test)
gv_add_test(gv_run_pictures_test SOURCES runtime/run_pictures_test.cpp LIBS gv_test_support gv_test_process PNG::PNG)
gv_program_test(gv_run_pictures_test)
gv_add_test(gv_study_outputs_test SOURCES runtime/study_outputs_test.cpp LIBS gv_test_support gv_test_process)
gv_program_test(gv_study_outputs_test)
gv_add_test(gv_program_surroundings_test SOURCES runtime/program_surroundings_test.cpp
  LIBS gv_test_process ZLIB::ZLIB PkgConfig::ZSTD)
gv_program_test(gv_program_surroundings_test)
gv_add_test(gv_schedule_test SOURCES runtime/schedule_test.cpp LIBS gv_runtime)
gv_add_test(gv_rerun_test SOURCES runtime/rerun_test.cpp LIBS gv_test_support gv_test_process ZLIB::ZLIB PkgConfig::ZSTD)
gv_program_test(gv_rerun_test)
# The README's NumPy reader of snapshot files, on files the program wrote
# (the system interpreter first: the Debian numpy belongs to it).
find_program(GV_SNIPPET_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(GV_SNIPPET_PYTHON python3)
if(GV_SNIPPET_PYTHON)
  add_test(NAME readme_snapshot_reader
    COMMAND ${GV_SNIPPET_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/runtime/snapshot_snippet_check.py
            $<TARGET_FILE:grainview> ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(readme_snapshot_reader PROPERTIES SKIP_RETURN_CODE 77)
endif()
add_test(NAME docs_match_the_program
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/runtime/docs_check.sh $<TARGET_FILE:grainview>
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/grainview.1)
# Slab runs against whole-frame runs: both builds of the program.
gv_add_test(gv_slab_run_test SOURCES runtime/slab_run_test.cpp LIBS gv_test_process)
target_compile_definitions(gv_slab_run_test PRIVATE WHOLE_BIN="$<TARGET_FILE:grainview>"
                           SLAB_BIN="$<TARGET_FILE:grainview_faults>")
add_dependencies(gv_slab_run_test grainview grainview_faults)
