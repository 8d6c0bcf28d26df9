gv_add_test(gv_render_test SOURCES view/render_test.cpp LIBS gv_view gv_graphics gv_test_support gv_test_process gv_test_scripted PNG::PNG)
