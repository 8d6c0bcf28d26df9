# SDL2 display backend, built as a module of its own (gv_screen_sdl.so next
# to the program) when GRAINVIEW_SDL is on and SDL2, SDL2_ttf, fontconfig
# and Xlib are found. The core loads it only to open a window on a screen,
# from the program's directory or, installed, from ../lib/grainview/ beside
# it (platform/module_loader.h).
if(NOT GRAINVIEW_SDL)
  return()
endif()

pkg_check_modules(GV_SDL IMPORTED_TARGET GLOBAL sdl2 SDL2_ttf fontconfig x11)
if(NOT GV_SDL_FOUND)
  message(WARNING "SDL2 backend disabled: sdl2, SDL2_ttf, fontconfig or x11 not found")
  return()
endif()

set(GV_SDL_BACKEND_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sdl_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_prompt.cpp)
# The e2e probe builds the same sources against its own notification stubs.
set_property(GLOBAL PROPERTY GV_SDL_BACKEND_SOURCES ${GV_SDL_BACKEND_SOURCES})

add_library(gv_screen_sdl MODULE ${GV_SDL_BACKEND_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/sdl_module.cpp)
target_include_directories(gv_screen_sdl PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(gv_screen_sdl PRIVATE PkgConfig::GV_SDL)
set_target_properties(gv_screen_sdl PROPERTIES
  PREFIX "" OUTPUT_NAME gv_screen_sdl
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Installed: bin/grainview looks in ../lib/grainview/.
install(TARGETS gv_screen_sdl LIBRARY DESTINATION lib/grainview)
