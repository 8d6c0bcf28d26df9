# platform: surfaces, polygons, windows and messages, the PNG writer.
gv_add_test(platform_surface_test SOURCES platform_surface_test.cpp LIBS gv_platform)
gv_add_test(platform_window_test SOURCES platform_window_test.cpp LIBS gv_platform)
gv_add_test(platform_png_test SOURCES platform_png_test.cpp LIBS gv_platform)
