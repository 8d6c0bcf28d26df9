# graphics: the drawing state and primitives, the window and its messages.
gv_add_test(graphics_draw_test SOURCES graphics_draw_test.cpp LIBS gv_graphics)
gv_add_test(graphics_window_test SOURCES graphics_window_test.cpp LIBS gv_graphics)
gv_add_test(graphics_box_test SOURCES graphics_box_test.cpp LIBS gv_graphics)
