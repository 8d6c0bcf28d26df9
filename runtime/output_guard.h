// Refuses a run whose outputs would overwrite its inputs or each other
// (--stats frames.txt frames.txt would truncate the frame file), before
// anything is opened for writing.
#pragma once

#include <string>
#include <vector>

#include "runtime/command_line.h"

struct named_output {
    std::string path;
    std::string what;  // how the message names it: "--stats", "the snapshot file"
};

// False with a one-line reason when an output names one of the inputs or
// another output. Paths name the same file when they lead to the same
// device and inode (through links, "..", other spellings); an output that
// does not exist yet is told apart by the nearest directory on its path
// that exists and the rest of the path. Input "-" is standard input.
bool check_outputs(const std::vector<std::string>& inputs, const std::vector<named_output>& outputs,
                   std::string& error);

// Every file a run with these options may write: the snapshot files, the
// pictures of --png, and the paths of --stats, --plot and its histogram
// file, --export and its XDMF file, --grains.
std::vector<named_output> run_outputs(const run_options& options);
