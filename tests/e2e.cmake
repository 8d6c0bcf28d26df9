# End-to-end window tests: each script starts its own X server (Xvfb), runs
# a program on it with no window manager and drives it with xdotool. They
# are skipped (exit code 77) when those tools are missing.
if(NOT TARGET PkgConfig::GV_SDL)
  return()
endif()

get_property(gv_sdl_backend_sources GLOBAL PROPERTY GV_SDL_BACKEND_SOURCES)

# The backend on its own, against notification stubs of its own.
add_executable(gv_sdl_probe e2e/sdl_probe.cpp ${gv_sdl_backend_sources})
target_include_directories(gv_sdl_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gv_sdl_probe PRIVATE PkgConfig::GV_SDL)

# Sends a window the window manager's close request.
add_executable(gv_wm_close e2e/wm_close.cpp)
target_link_libraries(gv_wm_close PRIVATE PkgConfig::GV_SDL)

set(gv_e2e_dir ${CMAKE_CURRENT_SOURCE_DIR}/e2e)

# A window on an X server of its own: not while the MPI tests' ranks take
# every core (they share the lock), which delayed windows past any wait.
function(gv_add_e2e_test name script)
  add_test(NAME ${name} COMMAND bash ${gv_e2e_dir}/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 90 LABELS e2e RESOURCE_LOCK cores_and_screens)
endfunction()

gv_add_e2e_test(e2e_backend_window backend_window.sh
  $<TARGET_FILE:gv_sdl_probe> $<TARGET_FILE:gv_wm_close>)

# The program itself, fed with generated frames.
if(TARGET grainview AND TARGET gen_frames)
  gv_add_e2e_test(e2e_grainview_hold grainview_hold.sh
    $<TARGET_FILE:grainview> $<TARGET_FILE:gen_frames> $<TARGET_FILE:gv_wm_close>
    ${CMAKE_CURRENT_BINARY_DIR}/window.png)
  gv_add_e2e_test(e2e_grainview_key_during_run grainview_key_during_run.sh
    $<TARGET_FILE:grainview> $<TARGET_FILE:gen_frames>)
  gv_add_e2e_test(e2e_grainview_stop_in_hold grainview_stop_in_hold.sh
    $<TARGET_FILE:grainview> $<TARGET_FILE:gen_frames>)
  # Installs into the test's scratch directory and runs from there.
  gv_add_e2e_test(e2e_grainview_installed grainview_installed.sh
    ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:grainview> $<TARGET_FILE:gen_frames>)
endif()

# Not a test: measures what presenting on the screen adds to a render
# (run it on an X server: gv_render_cost screen, then gv_render_cost headless).
if(TARGET gv_runtime)
  add_executable(gv_render_cost e2e/render_cost.cpp)
  target_link_libraries(gv_render_cost PRIVATE gv_view gv_graphics gv_reading gv_analysis)
  set_target_properties(gv_render_cost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endif()
