# grainview-mpi: only where MPI was found.
if(NOT TARGET grainview-mpi)
  return()
endif()
gv_add_test(gv_cluster_layout_test SOURCES cluster/layout_test.cpp LIBS gv_cluster_layout)

# The program under mpirun at 1 to 4 ranks against grainview, byte for byte.
foreach(case grid64 odd bad files pictures stop)
  add_test(NAME cluster_same_bytes_${case}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/same_bytes.sh
            $<TARGET_FILE:grainview-mpi> $<TARGET_FILE:grainview> $<TARGET_FILE:gen_frames>
            $<TARGET_FILE:phasefield> ${case})
  set_tests_properties(cluster_same_bytes_${case} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS mpi
                       RESOURCE_LOCK cores_and_screens)
endforeach()
