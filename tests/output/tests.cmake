gv_add_test(gv_number_text_test SOURCES output/number_text_test.cpp LIBS gv_number_text)
gv_add_test(gv_snapshot_test SOURCES output/snapshot_test.cpp LIBS gv_output gv_analysis gv_number_text gv_test_process)
gv_add_test(gv_coarsening_plot_test SOURCES output/coarsening_plot_test.cpp LIBS gv_plot gv_analysis gv_runtime PNG::PNG)
gv_add_test(gv_stats_csv_test SOURCES output/stats_csv_test.cpp LIBS gv_output)
