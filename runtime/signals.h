// Stopping a run by signal.
//
// SIGTERM, SIGINT and SIGHUP ask the run to stop: the handler only notes
// the signal, and the run looks at the note at each frame boundary, so a
// snapshot block, a picture or a statistics row is never left half done.
// The run then writes what the frames so far give and exits with 128 plus
// the signal's number. A second signal of the same kind ends the program
// at once, outside any file being written (those hold the signals off
// while they write; see core/signal_mask.h). A signal that was ignored
// when the program started (nohup) stays ignored.
//
// SIGXFSZ is ignored, so that a write beyond the file size limit fails
// with EFBIG and goes through the error path instead of killing the
// program in the middle of a block. SIGPIPE is ignored too: a write to a
// pipe no one reads fails with EPIPE, and a time line that fails so asks
// the run to stop (request_stop), which then ends as for SIGTERM, with
// status 141.
#pragma once

#include <cstdint>
#include <string>

// Installs the handlers; call before any helper thread is started.
void install_stop_handling();

// Asks the run to stop as a stop signal would (SIGPIPE when standard output
// is no longer read); never ends the program at once.
void request_stop(int signal_number);

// A second stop signal ends this process without its message: another
// process of the run (rank 0 of an MPI job) says what stopped.
void leave_stop_messages_to_another_process();

// At a frame boundary, with the count of frames completely processed: the
// signal that asks the run to stop, or 0.
int stop_requested(std::uint64_t frames_done);

// After the run, when the window's hold was ended by a stop signal: says
// so (with the frames processed) and returns the exit status; 0 when no
// stop signal came.
int stop_after_run();

// "SIGTERM", "SIGINT", "SIGHUP", "SIGPIPE".
const char* stop_signal_name(int signal_number);

// "stopped by SIGTERM after frame N"
std::string stop_message(int signal_number, std::uint64_t frames_done);

// The exit status of a run stopped by the signal: 128 + its number.
inline int stop_exit_status(int signal_number) { return 128 + signal_number; }
