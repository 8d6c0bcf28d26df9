#include "runtime/output_guard.h"

#include "core/messages.h"
#include "output/coarsening_plot.h"
#include "output/field_export.h"
#include "runtime/schedule.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a path leads to: an existing file by device and inode, a file yet
// to be made by its directory's device and inode and its own name.
struct file_identity {
    // While this is false the identity equals nothing, not even itself, so a path that could not
    // be resolved is never reported as a clash.
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // empty for an existing file

    bool operator==(const file_identity& other) const {
        return known && other.known && device == other.device && inode == other.inode && name == other.name;
    }
};

// The components of a path that name something ("a//./b" is a, b).
std::vector<std::string> components_of(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

// What a path leads to. A path that does not exist yet is named from the
// nearest directory on it that does, so that two outputs inside a
// directory still to be made (-o new) are told apart too.
file_identity identify(const std::string& path) {
    file_identity id;
    struct stat st;
    if (path == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(path.c_str(), &st) == 0) {
        id.known = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    if (path.empty() || path.back() == '/') return id;
    const std::vector<std::string> parts = components_of(path);
    for (std::size_t existing = parts.size(); existing-- > 0;) {
        std::string dir(1, path[0] == '/' ? '/' : '.');
        for (std::size_t n = 0; n < existing; ++n) {
            dir += '/';
            dir += parts[n];
        }
        if (::stat(dir.c_str(), &st) != 0) continue;
        if (!S_ISDIR(st.st_mode)) return id;  // the output's own open says why
        // The rest as the directories made for it will hold it.
        std::vector<std::string> rest;
        for (std::size_t n = existing; n < parts.size(); ++n) {
            if (parts[n] != "..") {
                rest.push_back(parts[n]);
            } else if (!rest.empty()) {
                rest.pop_back();
            } else {
                return id;
            }
        }
        id.known = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        for (const std::string& part : rest) {
            if (!id.name.empty()) id.name += '/';
            id.name += part;
        }
        return id;
    }
    return id;
}

}  // namespace

bool check_outputs(const std::vector<std::string>& inputs, const std::vector<named_output>& outputs,
                   std::string& error) {
    std::vector<file_identity> input_ids, output_ids;
    for (const std::string& input : inputs) input_ids.push_back(identify(input));
    for (const named_output& output : outputs) output_ids.push_back(identify(output.path));
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (output_ids[o] == input_ids[i]) {
                error = outputs[o].what + " " + quoted_path(outputs[o].path) + " is the frame file " +
                        quoted_path(inputs[i]);
                return false;
            }
        }
        // Looking only at earlier outputs meets each pair once and never compares an output with
        // itself.
        for (std::size_t other = 0; other < o; ++other) {
            if (output_ids[o] == output_ids[other]) {
                error = outputs[o].what + " " + quoted_path(outputs[o].path) + " is also " + outputs[other].what + " " +
                        quoted_path(outputs[other].path);
                return false;
            }
        }
    }
    return true;
}

std::vector<named_output> run_outputs(const run_options& options) {
    std::vector<named_output> outputs;
    for (const checkpoint_entry& c : options.checkpoints)
        outputs.push_back({snapshot_path(options.output_dir, c), "the snapshot file"});
    if (!options.png_dir.empty())
        for (const checkpoint_entry& c : options.checkpoints)
            outputs.push_back({picture_path(options.png_dir, c), "the picture"});
    if (!options.stats_csv.empty()) outputs.push_back({options.stats_csv, "--stats"});
    if (!options.plot_file.empty()) {
        outputs.push_back({options.plot_file, "--plot"});
        outputs.push_back({histogram_csv_path(options.plot_file), "the plot's histogram file"});
        outputs.push_back({plot_side_path(options.plot_file, ".faces.csv"), "the plot's face count file"});
        outputs.push_back({plot_side_path(options.plot_file, ".fit.csv"), "the plot's fit file"});
    }
    if (!options.export_path.empty()) {
        outputs.push_back({options.export_path, "--export"});
        outputs.push_back({field_export::xdmf_path_for(options.export_path), "the XDMF file of --export"});
    }
    if (!options.grains_csv.empty()) outputs.push_back({options.grains_csv, "--grains"});
    if (!options.lifetimes_csv.empty()) outputs.push_back({options.lifetimes_csv, "--lifetimes"});
    if (!options.boundaries_csv.empty()) outputs.push_back({options.boundaries_csv, "--boundaries"});
    return outputs;
}
