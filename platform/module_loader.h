// Loading the program's optional modules: shared objects that carry the
// heavy libraries of one option each (the screen, the plot, the field
// export, PNG pictures), so that a run loads them only when it needs them.
#pragma once

#include <string>
#include <vector>

// Where the module FILE may be, in order, both found from the running
// program's own path (/proc/self/exe): next to it (the build tree, where
// the programs, tests among them, and the modules share a directory), then
// ../lib/grainview/ beside its directory (an installed bin/ and lib/).
// Nothing comes from the environment, the working directory or a path
// fixed at build time.
std::vector<std::string> pf_module_places(const char* file);

// Opens the first of `places` that holds a file (RTLD_NOW | RTLD_LOCAL)
// and returns the address of its symbol `entry`. That file is the module:
// one that does not load, lacks the entry point, is not a regular file, is
// owned by another user than this one or root, or could be replaced by
// others (writable by others, or in a directory others may write to that
// is not sticky) is an error, and no later place is tried. A module is never
// unloaded. On failure returns null and sets error to one line,
// "cannot load the WHAT module 'PATH': reason", naming that file, or the
// first place when none holds a file; absent, when given, is set to whether
// none did.
void* pf_load_module_entry(const std::vector<std::string>& places, const char* entry, const char* what,
                           std::string& error, bool* absent = nullptr);
