// grainview: post-processes the frame file of a grain-growth simulation.
#include "core/messages.h"
#include "graphics/gw.h"
#include "output/output_file.h"
#include "runtime/command_line.h"
#include "runtime/memory_needs.h"
#include "runtime/run.h"
#include "runtime/signals.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>

namespace {

// Lines that never reached standard output (a full disk, /dev/full) make
// a run that went well a failure.
int with_standard_output_checked(int status) {
    std::string error;
    if (close_standard_output(error) || status != 0) return status;
    report_error(error);
    return EXIT_RUN_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
    run_options options;
    std::string out, error;
    switch (parse_command_line(argc, argv, options, out, error)) {
        case parse_outcome::exit_ok: std::fputs(out.c_str(), stdout); return with_standard_output_checked(0);
        case parse_outcome::usage_error:
            report_error(error);
            std::fputs("Try 'grainview --help' for more information.\n", stderr);
            return EXIT_USAGE;
        case parse_outcome::run: break;
    }
    int status;
    try {
        status = run(options);
        gw_hold();
        // A stop signal ends the hold: the run's outputs are finished by then.
        if (status == 0) {
            if (const int stopped = stop_after_run()) status = stopped;
        }
    } catch (const std::bad_alloc&) {
        // The run's objects are gone by now: blocks whole, temporary files
        // removed, as on any failure. The message itself may find no memory.
        try {
            report_error(out_of_memory_message());
        } catch (const std::bad_alloc&) {
            constexpr char line[] = "grainview: out of memory\n";
            [[maybe_unused]] const ssize_t put = ::write(STDERR_FILENO, line, sizeof line - 1);
        }
        gw_abandon();
        status = EXIT_RUN_ERROR;
    } catch (const std::exception& failure) {
        // Anything else the system refused (a thread, a descriptor): its
        // reason, rather than an abort.
        report_error(failure.what());
        gw_abandon();
        status = EXIT_RUN_ERROR;
    }
    return with_standard_output_checked(status);
}
