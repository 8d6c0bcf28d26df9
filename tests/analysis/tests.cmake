gv_add_test(gv_grain_stats_test SOURCES analysis/grain_stats_test.cpp LIBS gv_analysis gv_output)
gv_add_test(gv_sums_test SOURCES analysis/sums_test.cpp LIBS gv_analysis)
gv_add_test(gv_grain_field_test SOURCES analysis/grain_field_test.cpp LIBS gv_analysis)
