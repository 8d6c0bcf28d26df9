gv_add_test(gv_worker_pool_test SOURCES core/worker_pool_test.cpp LIBS gv_core)
gv_add_test(gv_messages_test SOURCES core/messages_test.cpp LIBS gv_core)
