// Process services the window layer needs besides windows and surfaces.
#pragma once

#include <cstddef>

// Writes the full path of the running executable into buffer (always
// terminated, cut to fit); returns its length, 0 when it cannot be read.
std::size_t pf_executable_path(char* buffer, std::size_t capacity);

// Discards input typed on the terminal but not yet read; nothing when
// standard input is not a terminal.
void pf_discard_console_input();
