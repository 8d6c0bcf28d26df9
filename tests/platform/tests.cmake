gv_add_test(platform_surface_test SOURCES platform/platform_surface_test.cpp LIBS gv_platform gv_test_scripted)
gv_add_test(platform_window_test SOURCES platform/platform_window_test.cpp LIBS gv_platform gv_test_scripted)
gv_add_test(platform_png_test SOURCES platform/platform_png_test.cpp LIBS gv_platform PNG::PNG)
