// The pictures of the checkpoints taken, each in its temporary file until
// the run has ended well (grainview's and grainview-mpi's rank 0).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "output/output_file.h"
#include "graphics/gw.h"

#include <sys/resource.h>

class pending_pictures {
public:
    // The canvas as a PNG file at `path`, not yet in place.
    bool save(const std::string& path, std::string& error) {
        std::string png, reason;
        if (!gw_encode_canvas_png(png, reason)) {
            error = cannot("write", path, reason);
            return false;
        }
        auto file = std::make_unique<output_file>();
        if (!file->create(path, error) || !file->append(png.data(), png.size(), error)) return false;
        files_.push_back(std::move(file));
        return true;
    }
    bool flush(std::string& error) {
        for (const auto& file : files_)
            if (!file->flush(error)) return false;
        return true;
    }
    bool put_in_place(std::string& error) {
        bool ok = true;
        for (const auto& file : files_) ok = ok && file->put_in_place(error);
        files_.clear();
        return ok;
    }
    void discard() { files_.clear(); }

private:
    std::vector<std::unique_ptr<output_file>> files_;
};

// Every picture of a long checkpoint list stays open until the end: the
// soft limit of open files is raised to the hard one.
inline void allow_open_files() {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
