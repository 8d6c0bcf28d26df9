gv_add_test(gv_tools_test SOURCES tools/tools_test.cpp LIBS gv_tools)
add_dependencies(gv_tools_test gen_frames)
target_compile_definitions(gv_tools_test PRIVATE GEN_FRAMES_PATH="$<TARGET_FILE:gen_frames>")
include(${CMAKE_CURRENT_LIST_DIR}/phasefield.cmake OPTIONAL)
