/*
 * Finds a module on disk and hands out one symbol from it. pf_module_places() builds an ordered
 * list of candidate paths, and pf_load_module_entry() walks such a list until a file both loads
 * and has the entry point. The two share no state; the caller passes the list from one to the
 * other.
 */
#include "platform/module_loader.h"

#include "platform/system.h"

#include <dlfcn.h>
#include <unistd.h>

namespace {

constexpr const char* INSTALLED_MODULE_DIR = "../lib/grainview/";

// dlerror() names the file first ("PATH: reason"); the message names it
// once, quoted.
std::string reason_without_path(const char* text, const std::string& path) {
    std::string reason = text != nullptr ? text : "unknown error";
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    return reason;
}

}  // namespace

std::vector<std::string> pf_module_places(const char* file) {
    std::vector<std::string> places;
    char exe[4096];
    if (pf_executable_path(exe, sizeof exe) > 0) {
        const std::string path(exe);
        // The slash is kept: "/a/bin/prog" gives "/a/bin/". With no slash, npos + 1 wraps to 0 and
        // the directory is empty.
        const std::string directory = path.substr(0, path.rfind('/') + 1);
        places.push_back(directory + file);
        places.push_back(directory + INSTALLED_MODULE_DIR + file);
    }
#ifdef GRAINVIEW_MODULE_DIR
    const std::string built = std::string(GRAINVIEW_MODULE_DIR) + "/" + file;
    // The build tree's own programs are already next to it.
    if (places.empty() || places.front() != built) places.push_back(built);
#endif
    return places;
}

void* pf_load_module_entry(const std::vector<std::string>& places, const char* entry, const char* what,
                           std::string& error) {
    std::string failed_path;
    std::string failed_reason;
    for (const std::string& place : places) {
        // A missing file is told apart from one that will not load, so it is skipped without
        // hiding a later place's real error.
        const bool present = ::access(place.c_str(), F_OK) == 0;
        void* module = present ? dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        std::string reason;
        if (module == nullptr) {
            if (!present) continue;
            reason = reason_without_path(dlerror(), place);
        } else if (void* symbol = dlsym(module, entry)) {
            return symbol;
        } else {
            reason = "it has no entry point " + std::string(entry);
            dlclose(module);
        }
        // The first failure is kept and later places are still tried.
        if (failed_path.empty()) {
            failed_path = place;
            failed_reason = reason;
        }
    }
    if (failed_path.empty()) {
        // None there: the first place is named, the others follow.
        failed_path = places.empty() ? std::string(what) : places.front();
        failed_reason = "No such file or directory";
        // With places a, b and c this reads "No such file or directory, nor 'b', 'c'", and a is
        // named in front.
        for (std::size_t n = 1; n < places.size(); ++n) failed_reason += (n == 1 ? ", nor '" : ", '") + places[n] + "'";
    }
    error = "cannot load the " + std::string(what) + " module '" + failed_path + "': " + failed_reason;
    return nullptr;
}
