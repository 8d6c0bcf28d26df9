# Grain statistics and the coarsening plot draw with PLplot's cairo drivers.
pkg_check_modules(PLPLOT REQUIRED IMPORTED_TARGET plplot)
target_link_libraries(gv_app PUBLIC PkgConfig::PLPLOT)
