// gen_frames: writes demo frame files for grainview.
#include "tools/frame_generator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int EXIT_WRITE_FAILED = 1;
constexpr int EXIT_BAD_USAGE = 2;

int fail(const std::string& what, int saved_errno) {
    std::fprintf(stderr, "gen_frames: %s: %s\n", what.c_str(), std::strerror(saved_errno));
    return EXIT_WRITE_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    generator_command command;
    std::string error;
    if (!parse_generator_args(argc, argv, command, error)) {
        std::fprintf(stderr, "gen_frames: %s\n%s", error.c_str(), generator_usage());
        return EXIT_BAD_USAGE;
    }
    if (command.show_help) {
        std::fputs(generator_usage(), stdout);
        return 0;
    }

    const bool to_stdout = command.output_path.empty();
    const std::string name = to_stdout ? std::string("standard output") : command.output_path;
    // Binary mode keeps the line ends as generated; text mode on Windows would turn each LF into
    // CR LF.
    std::FILE* file = to_stdout ? stdout : std::fopen(command.output_path.c_str(), "wb");
    if (file == nullptr) return fail("cannot open " + name, errno);

    // Cleared so that an old error is not reported, and copied right after writing because fclose
    // may change it.
    errno = 0;
    bool ok = write_frames(command.options, file);
    int saved_errno = errno;
    // The file is closed even after a failed write, but a close error counts only when writing
    // succeeded, so the first cause is the one reported.
    if (!to_stdout && std::fclose(file) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    // A failure that left errno at 0 is shown as an I/O error rather than as success.
    if (!ok) return fail("cannot write " + name, saved_errno != 0 ? saved_errno : EIO);
    return 0;
}
