/*
 * Starts a program as a child process over three pipes, feeds it text, collects what it prints and
 * reports how it ended; the rest is file and directory support for tests. run_headless_in builds a
 * request for run_program, which forks, lets drain move the data until both output pipes close,
 * and only then waits for the child. Directories from scratch_dir are listed in a per-process
 * registry that deletes them at exit, while those of scratch_directory go with the object.
 */
#include "subprocess.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

// Takes over all three descriptors and has closed them by the time it returns; -1 marks one
// already closed.
void drain(int out_fd, int err_fd, int in_fd, const std::string& input, run_result& r) {
    std::size_t sent = 0;
    // With nothing to send, closing at once gives the child end of file on its standard input.
    if (input.empty() && in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
    }
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Closed descriptors are left out, so a slot's position varies and the loop below tells
        // them apart by descriptor.
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
        for (int i = 0; i < n; ++i) {
            // Any event bit counts: a hang-up can arrive without POLLIN, and the read then returns
            // 0 and closes that pipe.
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                const ssize_t put = write(in_fd, input.data() + sent, input.size() - sent);
                if (put > 0) sent += static_cast<std::size_t>(put);
                // A failed write means the child no longer reads, so the rest of the input is
                // dropped.
                if (put <= 0 || sent == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == out_fd ? r.out : r.err;
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // Still open when the child closed both outputs before taking all its input.
    if (in_fd >= 0) close(in_fd);
}

}  // namespace

run_result run_program(const std::string& program, const run_request& request) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its own copy of in[1], or its standard input would never reach end
        // of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) _exit(126);
        // Zero is a real limit; only negative values mean none. An ignored signal stays ignored
        // across execv, so the setting reaches the program.
        if (request.file_size_limit >= 0) {
            // A write past the limit then fails with EFBIG instead of killing.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(request.file_size_limit), static_cast<rlim_t>(request.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (request.address_space_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(request.address_space_limit),
                         static_cast<rlim_t>(request.address_space_limit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // No PATH search is done, and a relative program path is resolved after the chdir, from
        // request.cwd.
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and static destructors copied from the parent.
        _exit(127);
    }
    // While the parent held the write ends of the output pipes, drain would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Writing to a child that has gone then fails with EPIPE instead of killing the test process.
    // The setting outlasts this call.
    std::signal(SIGPIPE, SIG_IGN);
    run_result r;
    drain(out[0], err[0], in[1], request.stdin_text, r);
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

void exec_headless_reading(const std::string& program, const int feed[2], const std::string& cwd) {
    dup2(feed[0], 0);
    close(feed[0]);
    // An open write end here would keep the program from ever seeing the end of its input.
    close(feed[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), "--headless", "/dev/stdin", static_cast<char*>(nullptr));
    _exit(127);
}

namespace {

// Every scratch directory made by this process, removed when it ends (a
// test that forks leaves the removal to the parent).
struct scratch_registry {
    std::vector<std::string> dirs;
    pid_t owner = getpid();
    ~scratch_registry() {
        if (getpid() != owner) return;
        for (const std::string& dir : dirs) remove_tree(dir);
    }
};

// Built on first use, which is when owner is recorded; a child forked later inherits the list with
// the parent's pid and so deletes nothing.
scratch_registry& scratch_dirs() {
    static scratch_registry registry;
    return registry;
}

}  // namespace

std::string make_scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/grainview-test-XXXXXX";
    // mkdtemp overwrites the X characters in place, so templ then holds the real name.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Errors are swallowed because destructors call this; a directory already gone is fine.
void remove_tree(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string scratch_dir() {
    std::string dir = make_scratch_dir();
    scratch_dirs().dirs.push_back(dir);
    return dir;
}

scratch_directory::scratch_directory() : path_(make_scratch_dir()) {}
scratch_directory::~scratch_directory() { remove_tree(path_); }

run_result run_headless_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                           const std::string& input) {
    run_request request;
    request.args = {"--headless"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.cwd = dir;
    request.stdin_text = input;
    return run_program(program, request);
}

// Blocks are pairs of lines ending in CR LF, and the first of each pair is kept. For "1.0", "ab",
// "2.0", "cd" the first line ends at 3, the second at 7, and the next block starts at 9. A time
// line without its CR LF is not counted.
std::vector<std::string> block_times(const std::string& path) {
    const std::string text = read_file(path);
    std::vector<std::string> times;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t line_end = text.find("\r\n", at);
        if (line_end == std::string::npos) break;
        times.push_back(text.substr(at, line_end - at));
        const std::size_t sums_end = text.find("\r\n", line_end + 2);
        if (sums_end == std::string::npos) break;
        at = sums_end + 2;
    }
    return times;
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// True for directories too; a symbolic link counts only if its target exists.
bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting makes results comparable; a directory that can't be
    // opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test_support
