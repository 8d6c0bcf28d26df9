#include "runtime/output_guard.h"

#include "core/messages.h"
#include "output/coarsening_plot.h"
#include "runtime/schedule.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a path leads to: an existing file by device and inode, a file yet
// to be made by its directory's device and inode and its own name.
struct file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // empty for an existing file

    bool operator==(const file_identity& other) const {
        return known && other.known && device == other.device && inode == other.inode && name == other.name;
    }
};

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
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0) return id;  // the output's own open says why
    id.known = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.name = slash == std::string::npos ? path : path.substr(slash + 1);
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
    if (!options.export_path.empty()) outputs.push_back({options.export_path, "--export"});
    if (!options.grains_csv.empty()) outputs.push_back({options.grains_csv, "--grains"});
    if (!options.lifetimes_csv.empty()) outputs.push_back({options.lifetimes_csv, "--lifetimes"});
    if (!options.boundaries_csv.empty()) outputs.push_back({options.boundaries_csv, "--boundaries"});
    return outputs;
}
