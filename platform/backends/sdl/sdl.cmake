# SDL2 display backend: adds its sources to gv_platform when GRAINVIEW_SDL is
# on and SDL2, SDL2_ttf, fontconfig and Xlib are found.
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

target_sources(gv_platform PRIVATE ${GV_SDL_BACKEND_SOURCES})
target_link_libraries(gv_platform PUBLIC PkgConfig::GV_SDL)
target_compile_definitions(gv_platform PUBLIC GRAINVIEW_HAVE_SDL)
