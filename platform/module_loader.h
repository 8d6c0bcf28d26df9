// Loading the program's optional modules: shared objects that carry the
// heavy libraries of one option each (the screen, the plot, the field
// export, PNG pictures), so that a run loads them only when it needs them.
#pragma once

#include <string>
#include <vector>

// Where the module FILE may be, in order: next to the running program (the
// build tree, where programs and modules share a directory), then
// ../lib/grainview/ beside the program's directory (an installed bin/ and
// lib/), then the build's output directory, so that programs built
// elsewhere in the tree (tests, benchmarks) find the modules too. Nothing
// comes from the environment or the working directory.
std::vector<std::string> pf_module_places(const char* file);

// Opens the first of `places` that loads (RTLD_NOW | RTLD_LOCAL) and has the
// symbol `entry`, and returns that symbol's address. A module is never
// unloaded. On failure returns null and sets error to one line,
// "cannot load the WHAT module 'PATH': reason", naming the first place that
// holds a file, or the first place when none does.
void* pf_load_module_entry(const std::vector<std::string>& places, const char* entry, const char* what,
                           std::string& error);
