// Things that can stand where an output file goes and that no output may
// replace, write through or wait on, each with the reason the program
// gives for refusing it.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace test_support {

struct odd_name {
    const char* name;
    // Makes it at path (a link leads to link_target); false when it cannot
    // be made here (a device needs root).
    bool (*make)(const std::string& path, const std::string& link_target);
    const char* reason;
};

inline const std::vector<odd_name>& odd_names() {
    static const std::vector<odd_name> names = {
        {"symlink", [](const std::string& p, const std::string& t) { return symlink(t.c_str(), p.c_str()) == 0; },
         "not a regular file (a symbolic link)"},
        {"dangling_symlink",
         [](const std::string& p, const std::string&) { return symlink("nowhere", p.c_str()) == 0; },
         "not a regular file (a symbolic link)"},
        {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0644) == 0; },
         "not a regular file (a FIFO)"},
        {"device",
         [](const std::string& p, const std::string&) {
             return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         "not a regular file (a device)"},
        {"directory", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0755) == 0; },
         "Is a directory"},
    };
    return names;
}

}  // namespace test_support
