// grainview-mpi: grainview's snapshot blocks and pictures from the ranks of
// an MPI job, each reading its part of the frame file.
#include "cluster/cluster_run.h"
#include "core/messages.h"
#include "output/output_file.h"
#include "runtime/command_line.h"
#include "runtime/run.h"
#include "runtime/signals.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>

namespace {

int run_rank(MPI_Comm comm, int argc, char** argv) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    run_options options;
    std::string out, error;
    switch (parse_command_line(argc, argv, options, out, error)) {
        case parse_outcome::exit_ok:
            if (rank == 0) std::fputs(out.c_str(), stdout);
            return 0;
        case parse_outcome::usage_error:
            if (rank == 0) {
                report_error(error);
                std::fprintf(stderr, "Try '%s --help' for more information.\n", program_name());
            }
            return EXIT_USAGE;
        case parse_outcome::run: break;
    }
    if (const std::string missing = unsupported_by_cluster_run(options); !missing.empty()) {
        if (rank == 0) report_error(not_supported_yet(missing));
        return EXIT_USAGE;
    }
    int status;
    try {
        status = run_cluster(comm, options);
    } catch (const std::bad_alloc&) {
        // One rank out of memory cannot tell the others: the job ends.
        report_error(out_of_memory());
        MPI_Abort(comm, EXIT_RUN_ERROR);
        return EXIT_RUN_ERROR;
    } catch (const std::exception& failure) {
        report_error(failure.what());
        MPI_Abort(comm, EXIT_RUN_ERROR);
        return EXIT_RUN_ERROR;
    }
    if (rank == 0 && !close_standard_output(error) && status == 0) {
        report_error(error);
        status = EXIT_RUN_ERROR;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    set_program_name("grainview-mpi");
    // A file size limit fails the write (EFBIG), which cuts the block back,
    // instead of killing the rank: from before MPI's start-up, which writes
    // files of its own.
    std::signal(SIGXFSZ, SIG_IGN);
    MPI_Init(&argc, &argv);
    // A stop signal sent to the ranks ends the run after the frame being
    // read, as grainview's.
    install_stop_handling();
    const int status = run_rank(MPI_COMM_WORLD, argc, argv);
    MPI_Finalize();
    return status;
}
