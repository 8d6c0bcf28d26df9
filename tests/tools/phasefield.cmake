# tools/phasefield: the sparse phase-field grain-growth model.
gv_add_test(gv_phasefield_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/phasefield_test.cpp LIBS gv_phasefield gv_test_process)
add_dependencies(gv_phasefield_test phasefield)
target_compile_definitions(gv_phasefield_test PRIVATE PHASEFIELD_PATH="$<TARGET_FILE:phasefield>")
