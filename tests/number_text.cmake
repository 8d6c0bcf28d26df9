# The number formatter, against hand-checked cases and an exact reference.
gv_add_test(gv_number_text_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/number_text_test.cpp
  LIBS gv_number_text)
