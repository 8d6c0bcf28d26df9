/*
 * Finds a shared object beside the running program or in its installed library directory, examines
 * the file and its directory, opens it and returns the address of one symbol. pf_module_places()
 * makes the candidate list that pf_load_module_entry() walks. A place with no file is passed over,
 * but the first file found settles the outcome, good or bad. Failures come back as one line of
 * text in error.
 */
#include "platform/module_loader.h"

#include "core/messages.h"
#include "platform/system.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* INSTALLED_MODULE_DIR = "../lib/grainview/";

// dlerror() names the file first ("PATH: reason"); the message names it
// once, quoted.
std::string reason_without_path(const char* text, const std::string& path) {
    // dlerror() may return null. With path "/a/m.so", the text "/a/m.so: file too short" becomes
    // "file too short"; a text that does not start with the path is kept whole.
    std::string reason = text != nullptr ? text : "unknown error";
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    return reason;
}

// Why the module file at path must not be loaded, or "" when it may: its
// constructors run as this user, so no one else may have put it there.
std::string unsafe_reason(const std::string& path, const struct stat& file) {
    if (!S_ISREG(file.st_mode)) return "it is not a regular file";
    if (file.st_uid != geteuid() && file.st_uid != 0) return "it belongs to another user";
    if ((file.st_mode & S_IWOTH) != 0) return "others may write to it";
    // Keeps the final slash. For a bare file name rfind() gives npos, and npos + 1 wraps to 0, so
    // the directory is empty and "." is examined instead.
    const std::string directory = path.substr(0, path.rfind('/') + 1);
    struct stat folder;
    if (::stat(directory.empty() ? "." : directory.c_str(), &folder) != 0) return std::strerror(errno);
    // In a sticky directory such as /tmp, others may add files but not rename or remove this
    // user's, so it is accepted.
    if ((folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0) return "others may write to its directory";
    return "";
}

}  // namespace

std::vector<std::string> pf_module_places(const char* file) {
    std::vector<std::string> places;
    char exe[4096];
    // When the path cannot be had the list stays empty, which pf_load_module_entry() reports as an
    // unknown program path.
    if (pf_executable_path(exe, sizeof exe) > 0) {
        const std::string path(exe);
        const std::string directory = path.substr(0, path.rfind('/') + 1);
        // For /opt/g/bin/prog this gives /opt/g/bin/FILE, then /opt/g/bin/../lib/grainview/FILE.
        places.push_back(directory + file);
        places.push_back(directory + INSTALLED_MODULE_DIR + file);
    }
    return places;
}

void* pf_load_module_entry(const std::vector<std::string>& places, const char* entry, const char* what,
                           std::string& error, bool* absent) {
    const std::string loading = std::string("load the ") + what + " module";
    if (absent != nullptr) *absent = false;
    for (const std::string& place : places) {
        struct stat file;
        if (::stat(place.c_str(), &file) != 0) {
            // Other errors, such as a directory that may not be searched, end the search rather
            // than fall through to a later place.
            if (errno == ENOENT || errno == ENOTDIR) continue;  // nothing there
            error = cannot_errno(loading.c_str(), place, errno);
            return nullptr;
        }
        // Has to come before dlopen(), which already runs the module's constructors.
        if (const std::string unsafe = unsafe_reason(place, file); !unsafe.empty()) {
            error = cannot(loading.c_str(), place, unsafe);
            return nullptr;
        }
        // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at a later
        // call.
        void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            error = cannot(loading.c_str(), place, reason_without_path(dlerror(), place));
            return nullptr;
        }
        // The handle is dropped without dlclose(), which keeps the returned address valid for the
        // rest of the run.
        if (void* symbol = dlsym(module, entry)) return symbol;
        dlclose(module);
        error = cannot(loading.c_str(), place, "it has no entry point " + std::string(entry));
        return nullptr;
    }
    // None there: the first place is named, the others follow.
    if (absent != nullptr) *absent = true;
    std::string reason = std::strerror(ENOENT);
    for (std::size_t n = 1; n < places.size(); ++n) reason += (n == 1 ? ", nor " : ", ") + quoted_path(places[n]);
    error = places.empty() ? "cannot find the " + std::string(what) + " module: the program's own path is unknown"
                           : cannot(loading.c_str(), places.front(), reason);
    return nullptr;
}
