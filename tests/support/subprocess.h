// Runs the grainview program in a scratch directory and captures its output.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct run_request {
    std::vector<std::string> args;  // after the program name
    std::string stdin_text;
    std::string cwd;
    long long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, -1 for none
    long long address_space_limit = -1;  // RLIMIT_AS in bytes, -1 for none
};

run_result run_program(const std::string& program, const run_request& request);

// In a forked child: runs `program --headless /dev/stdin` reading the frames
// from the read end of feed, with standard output discarded, in cwd (the
// current directory when empty). Never returns.
[[noreturn]] void exec_headless_reading(const std::string& program, const int feed[2], const std::string& cwd = "");

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the test process ends.
std::string scratch_dir();

// A fresh empty directory that the caller removes (remove_tree).
std::string make_scratch_dir();
void remove_tree(const std::string& dir);

// A fresh empty directory for the scope of the object.
class scratch_directory {
public:
    scratch_directory();
    ~scratch_directory();
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs `program --headless ARGS...` in dir with the given standard input.
run_result run_headless_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input = "");

// The time lines of a snapshot file, one per block.
std::vector<std::string> block_times(const std::string& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> entries(const std::string& dir);

}  // namespace test_support
