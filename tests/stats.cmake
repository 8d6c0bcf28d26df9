# Grain statistics per frame and the coarsening plot.
find_package(PNG REQUIRED)

gv_add_test(gv_grain_stats_test SOURCES grain_stats_test.cpp LIBS gv_app)
gv_add_test(gv_coarsening_plot_test SOURCES coarsening_plot_test.cpp LIBS gv_app PNG::PNG)
