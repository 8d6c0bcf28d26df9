// The program's outputs under the faults of a shared machine: stop signals
// and kills in the middle of a block, file size limits, full disks, names
// that are links, FIFOs or directories, outputs that name the input, lines
// that never reach standard output, threads that cannot be had. Each run
// is the real program, headless, in a scratch directory.
#include "support/same_text.h"
#include "support/odd_names.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <regex>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace test_support;

namespace {

// execv takes this path as it stands, without a search of PATH, and only after the child has
// changed to the run's directory, so a relative path would be looked up from there.
const std::string PROGRAM = GRAINVIEW_BIN;

// Frames of a 16^3 grid keep the runs short; a block of empty points is
// the time line and 4096 fields of "0.000000e+000  ".
constexpr int GRID = 16;
// 16 * 16 * 16 = 4096 points.
constexpr std::size_t POINTS = GRID * GRID * GRID;
// The time line is 13 characters, a space and "\r\n", 16 bytes in all; a field is 13 characters
// and two spaces; the block ends in "\r\n". That makes 16 + 61440 + 2 = 61458 bytes, and the waits
// and size limits below depend on this being exact.
constexpr std::size_t BLOCK = 16 + POINTS * 15 + 2;
const std::string GRID_ARG = "--grid=" + std::to_string(GRID);
// One checkpoint, so that the frames of the tests reach them all.
const std::string CHECKPOINT_ARG = "--checkpoints=0";

// Input text with one frame for each time: the time's line, then a count of 0 on a line of its own
// for each point. At 16^3 a frame with a time of one digit is 2 + 8192 = 8194 bytes.
std::string empty_frames(const std::vector<std::string>& times, int grid = GRID) {
    const std::size_t points = static_cast<std::size_t>(grid) * grid * grid;
    std::string text;
    for (const std::string& t : times) {
        text += t + "\n";
        for (std::size_t p = 0; p < points; ++p) text += "0\n";
    }
    return text;
}

// The snapshot block expected for a frame from empty_frames. The time has to be given as the
// program prints it, in 13 characters such as "0.000000e+000", for the block to be BLOCK bytes
// long.
std::string empty_block(const std::string& time_text, std::size_t points = POINTS) {
    std::string block = time_text + " \r\n";
    for (std::size_t p = 0; p < points; ++p) block += "0.000000e+000  ";
    return block + "\r\n";
}

// The -1 for a file that is not there is below any real size, so a wait for growth beyond 0 bytes
// treats a missing file like an empty one.
off_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The warning of a run that appends to a snapshot file holding something.
std::string appending_warning(const std::string& name) {
    return "grainview: warning: '" + name +
           "' already holds data: this run appends its blocks (--resume continues a stopped run instead)\n";
}

// Tells a finished picture from one cut short by its two ends: the 8-byte PNG signature and the 12
// bytes of the closing IEND chunk. The size test comes first, as it keeps the subtraction below
// from wrapping on short input.
bool is_whole_png(const std::string& bytes) {
    static const std::string signature = "\x89PNG\r\n\x1a\n";
    // The length is passed because the chunk starts with zero bytes, at which a plain C string
    // would end.
    static const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return bytes.size() > 20 && bytes.compare(0, 8, signature) == 0 &&
           bytes.compare(bytes.size() - iend.size(), iend.size(), iend) == 0;
}

// One run of the program, started in the background.
struct launch {
    std::vector<std::string> args;  // after --headless
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::pair<int, rlim_t>> limits;
    std::string stdout_path = "/dev/null";
    int stdout_fd = -1;  // -1: stdout_path
    int stdin_fd = -1;   // -1: /dev/null
};

class running {
public:
    // stderr goes to a file of its own outside the run's directory.
    explicit running(const launch& l) : log_dir_(make_scratch_dir()) {
        const std::string err_path = log_dir_ + "/stderr";
        int release[2];  // the child waits on it until hold() has run
        if (pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            close(release[1]);
            char go;
            while (read(release[0], &go, 1) < 0 && errno == EINTR) {}
            close(release[0]);
            const int in = l.stdin_fd >= 0 ? l.stdin_fd : open("/dev/null", O_RDONLY);
            const int out =
                l.stdout_fd >= 0 ? l.stdout_fd : open(l.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(126);
            // A child starts with the dispositions of a shell's command.
            for (int s : {SIGTERM, SIGINT, SIGHUP, SIGXFSZ, SIGPIPE}) std::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const auto& [k, v] : l.env) setenv(k.c_str(), v.c_str(), 1);
            for (const auto& [resource, value] : l.limits) {
                rlimit limit{value, value};
                if (setrlimit(resource, &limit) != 0) _exit(125);
            }
            std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str()), const_cast<char*>("--headless")};
            for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PROGRAM.c_str(), argv.data());
            _exit(127);
        }
        close(release[0]);
        release_fd_ = release[1];
    }
    ~running() {
        if (release_fd_ >= 0) close(release_fd_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        remove_tree(log_dir_);
    }

    pid_t pid() const { return pid_; }
    // Lets the program start (the pid is known before it execs).
    void go() {
        // A second call does nothing, so a test may call go() early and still use wait(), which
        // calls it again.
        if (release_fd_ < 0) return;
        // The result is taken and dropped on purpose: a child that is already gone shows up in
        // wait() as its exit status.
        const ssize_t put = write(release_fd_, "g", 1);
        (void)put;
        close(release_fd_);
        release_fd_ = -1;
    }
    // To be called before wait(), which reaps the child and so gives its pid back to the system.
    void signal(int s) { kill(pid_, s); }

    // The exit status (128 + signal for a death by signal); -1 when the
    // program had not ended within the time, after which it is killed.
    int wait(int seconds = 60) {
        // Starting the program here lets run_to_end do without a go() of its own, and the time
        // allowed counts only from now.
        go();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int raw = 0;
        for (;;) {
            // WNOHANG makes this a poll every 2 ms, which is what allows a time limit; a blocking
            // waitpid would hang together with a program that hangs.
            const pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                return status_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A program that catches SIGTERM and exits with 143 gives the same number here as one that
        // SIGTERM killed, 128 + 15. The stop tests tell the two apart by the message on stderr.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    // Complete only after wait(); before that it is whatever the program has written so far.
    std::string err() const { return read_file(log_dir_ + "/stderr"); }

private:
    std::string log_dir_;
    pid_t pid_ = -1;
    int release_fd_ = -1;
    // Stays -1 until wait() has seen the program end, which is how the destructor knows that a
    // child may still be running.
    int status_ = -1;
};

struct outcome {
    int status;
    std::string err;
};

// The stderr text is read while r is still alive, because its destructor removes the directory
// that holds it.
outcome run_to_end(const launch& l, int seconds = 60) {
    running r(l);
    const int status = r.wait(seconds);
    return {status, r.err()};
}

// A run in dir on the small grid with the single checkpoint 0. The test's own arguments follow
// these two, and file names among them are relative to dir.
launch in_dir(const std::string& dir, std::vector<std::string> args) {
    launch l;
    l.cwd = dir;
    l.args = {GRID_ARG, CHECKPOINT_ARG};
    l.args.insert(l.args.end(), args.begin(), args.end());
    return l;
}

// Waits until the file holds part of a block beyond `before` bytes.
bool wait_for_half_written(const std::string& path, off_t before, int seconds = 30) {
    // Polling every 200 microseconds is fine enough to catch a block in the making, because the
    // callers slow its writing down to about 0.6 s. Both bounds are strict: nothing written yet
    // and a whole block are each not enough.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const off_t size = size_of(path);
        if (size > before && size < before + static_cast<off_t>(BLOCK)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Waits until the file has at least this many line ends. For a statistics file the header counts
// as one, so 2 lines mean that the first frame's row is in.
bool wait_for_lines(const std::string& path, std::size_t lines, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (file_exists(path)) {
            const std::string text = read_file(path);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits until every thread of the process has slept for a while: the run
// waits for input.
bool wait_until_waiting(pid_t pid, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int quiet_checks = 0;
    constexpr int QUIET_CHECKS = 40;  // 5 ms apart
    while (std::chrono::steady_clock::now() < until) {
        bool all_sleeping = true;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const std::string& task : entries(tasks)) {
            const std::string stat = read_file(tasks + "/" + task + "/stat");
            const std::size_t paren = stat.rfind(')');
            if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') all_sleeping = false;
        }
        quiet_checks = all_sleeping ? quiet_checks + 1 : 0;
        if (quiet_checks >= QUIET_CHECKS) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The rows of a statistics file after its header, each cut to its first
// eight columns (frame to mean_sum_sq).
std::vector<std::string> csv_rows(const std::string& path) {
    std::vector<std::string> rows;
    const std::string text = read_file(path);
    std::size_t at = text.find('\n');
    // A marker in place of rows makes an empty or headless file differ from one with a header and
    // no rows, which gives an empty list.
    if (at == std::string::npos) return {"no header"};
    for (++at; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // Text after the last line end is a row that was not finished. It is returned with a
        // prefix, so it cannot compare equal to an expected row.
        if (end == std::string::npos) {
            rows.push_back("cut short: " + text.substr(at));
            break;
        }
        std::string row = text.substr(at, end - at);
        std::size_t comma = 0;
        // The first search starts at 0 and the later ones just past the last comma, so after eight
        // rounds comma is at the eighth one and the cut keeps eight columns. "1,0,0,,,0,1,0,7"
        // becomes "1,0,0,,,0,1,0", with empty columns counted. A row with fewer commas is kept
        // whole.
        for (int n = 0; n < 8 && comma != std::string::npos; ++n) comma = row.find(',', comma + (n > 0));
        rows.push_back(row.substr(0, comma));
        at = end + 1;
    }
    return rows;
}

constexpr int SLOW_PAUSE_MS = 40;  // 16 pieces: about 0.6 s for a block

// ---- stop signals -------------------------------------------------------

struct stop_case {
    // The signal's number gives the expected status, and its name is both the text expected in the
    // message and the suffix of the test's name.
    int signal;
    const char* name;
};

class StopSignal : public ::testing::TestWithParam<stop_case> {};

// The signal comes while the first block is half written: the block is
// finished, the frame's row written, and the run stops at the frame's end
// with the plot of what it had and no temporary file left.
TEST_P(StopSignal, EndsTheRunAtTheNextFrameBoundary) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0", "60", "100"}));
    launch l = in_dir(dir.path(), {"--stats", "s.csv", "--plot", "p.png", "--png", "pics", "--export", "e.h5",
                                   "--grains", "g.csv", "frames.txt"});
    l.env = {{"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};
    running r(l);
    r.go();
    ASSERT_TRUE(wait_for_half_written(dir.path() + "/grain_0.dat", 0));
    r.signal(GetParam().signal);
    EXPECT_EQ(r.wait(), 128 + GetParam().signal);
    EXPECT_EQ(r.err(), std::string("grainview: stopped by ") + GetParam().name + " after frame 1\n");
    EXPECT_TRUE(same_text(read_file(dir.path() + "/grain_0.dat"), empty_block("0.000000e+000")));
    EXPECT_EQ(csv_rows(dir.path() + "/s.csv"), std::vector<std::string>{"1,0,0,,,0,1,0"});
    EXPECT_TRUE(is_whole_png(read_file(dir.path() + "/p.png")));
    EXPECT_EQ(read_file(dir.path() + "/e.h5").substr(0, 8), "\x89HDF\r\n\x1a\n");
    EXPECT_NE(read_file(dir.path() + "/e.xmf").find("<Grid Name=\"000001\""), std::string::npos);
    EXPECT_EQ(entries(dir.path()),
              (std::vector<std::string>{"e.h5", "e.xmf", "frames.txt", "g.csv", "grain_0.dat", "p.faces.csv",
                                        "p.fit.csv", "p.histogram.csv", "p.png", "pics", "s.csv"}));
    EXPECT_EQ(entries(dir.path() + "/pics"), std::vector<std::string>{"grain_0.png"});
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(stop_case{SIGTERM, "SIGTERM"}, stop_case{SIGINT, "SIGINT"},
                                           stop_case{SIGHUP, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run waiting for frames from a pipe: the first signal ends the wait at
// once (a second, should it come, too), with the rows and the block of the
// frames it had, and no temporary file.
TEST(StopSignalTwice, EndsTheRunAtOnce) {
    scratch_directory dir;
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    launch l = in_dir(dir.path(), {"--stats", "s.csv", "-"});
    l.stdin_fd = feed[0];
    running r(l);
    r.go();
    close(feed[0]);
    const std::string frames = empty_frames({"0"}) + "6";
    ASSERT_EQ(write(feed[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ASSERT_TRUE(wait_for_lines(dir.path() + "/grain_0.dat", 2));
    ASSERT_TRUE(wait_until_waiting(r.pid()));
    r.signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(20), 128 + SIGTERM);
    close(feed[1]);
    EXPECT_EQ(r.err(), "grainview: stopped by SIGTERM after frame 1\n");
    EXPECT_TRUE(same_text(read_file(dir.path() + "/grain_0.dat"), empty_block("0.000000e+000")));
    EXPECT_EQ(csv_rows(dir.path() + "/s.csv"), std::vector<std::string>{"1,0,0,,,0,1,0"});
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"grain_0.dat", "s.csv"}));
}

// ---- a kill in the middle of a block --------------------------------------

TEST(KilledMidBlock, TheNextRunRemovesTheBlockCutShortAndAppendsItsOwn) {
    scratch_directory dir;
    const std::string snapshot = dir.path() + "/grain_0.dat";
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    ASSERT_EQ(run_to_end(in_dir(dir.path(), {"frames.txt"})).status, 0);
    const std::string whole = read_file(snapshot);
    ASSERT_TRUE(same_text(whole, empty_block("0.000000e+000")));

    launch slow = in_dir(dir.path(), {"--stats", "s.csv", "frames.txt"});
    slow.env = {{"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};
    running r(slow);
    r.go();
    ASSERT_TRUE(wait_for_half_written(snapshot, static_cast<off_t>(whole.size())));
    r.signal(SIGKILL);
    ASSERT_EQ(r.wait(), 128 + SIGKILL);
    const off_t torn = size_of(snapshot) - static_cast<off_t>(whole.size());
    ASSERT_GT(torn, 0);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"frames.txt", "grain_0.dat"}))
        << "no statistics and no temporary file of the killed run";

    const outcome next = run_to_end(in_dir(dir.path(), {"frames.txt"}));
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.err, appending_warning("grain_0.dat") +
                            "grainview: warning: removed a snapshot block cut short from the end of 'grain_0.dat' (" +
                            std::to_string(torn) + " bytes)\n");
    EXPECT_TRUE(same_text(read_file(snapshot), whole + whole));
}

TEST(KilledMidBlock, AFileOfOtherContentIsNeverCut) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    const std::string notes = "my notes, not a snapshot\n";
    write_file(dir.path() + "/grain_0.dat", notes);
    const outcome o = run_to_end(in_dir(dir.path(), {"frames.txt"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, appending_warning("grain_0.dat"));
    EXPECT_TRUE(same_text(read_file(dir.path() + "/grain_0.dat"), notes + empty_block("0.000000e+000")));
}

// ---- file size limit ------------------------------------------------------

TEST(FileSizeLimit, BelowOneBlockIsAnErrorThatLeavesTheFileAsItWas) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    launch l = in_dir(dir.path(), {"frames.txt"});
    l.limits = {{RLIMIT_FSIZE, BLOCK / 2}};
    const outcome fresh = run_to_end(l);
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.err, "grainview: cannot write 'grain_0.dat': File too large\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"frames.txt"}) << "no empty file is left";

    const std::string before = "notes\n";
    write_file(dir.path() + "/grain_0.dat", before);
    const outcome appended = run_to_end(l);
    EXPECT_EQ(appended.status, 1);
    EXPECT_EQ(appended.err, appending_warning("grain_0.dat") + "grainview: cannot write 'grain_0.dat': File too large\n");
    EXPECT_EQ(read_file(dir.path() + "/grain_0.dat"), before);
}

// ---- blocks written in pieces ------------------------------------------------

// With pieces of 500 values a 16^3 block is nine pieces: the first holds
// the time line and 500 fields, the last 96 fields and the line end.
constexpr std::size_t PIECE_POINTS = 500;
// 16 + 7500 = 7516 bytes, the size of the file once the first piece of a new block is in.
constexpr std::size_t FIRST_PIECE = 16 + PIECE_POINTS * 15;
const std::pair<std::string, std::string> PIECES_ENV{"GRAINVIEW_TEST_PIECE_POINTS", std::to_string(PIECE_POINTS)};

// A file size limit reached in any piece, at a piece's end too (the next
// piece then fails with nothing written), takes the block's earlier
// pieces back out; a limit the block just fits in is no failure.
TEST(BlockInPieces, AFileSizeLimitInAnyPieceLeavesTheFileAsItWas) {
    scratch_directory dir;
    const std::string snapshot = dir.path() + "/grain_0.dat";
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    const struct {
        const char* name;
        std::size_t room;  // bytes the limit leaves for the block
    } cases[] = {
        {"in the first piece", 100},
        {"at the end of the first piece", FIRST_PIECE},
        {"one byte into the second piece", FIRST_PIECE + 1},
        {"at the end of the fifth piece", FIRST_PIECE + 4 * PIECE_POINTS * 15},
        {"in the sixth piece", FIRST_PIECE + 5 * PIECE_POINTS * 15 - 7},
        {"one byte short of the block", BLOCK - 1},
        {"the block just fits", BLOCK},
    };
    for (const std::string& before : {std::string(), std::string("notes\n")}) {
        for (const auto& c : cases) {
            const std::string where = std::string(c.name) + (before.empty() ? ", a new file" : ", after notes");
            unlink(snapshot.c_str());
            if (!before.empty()) write_file(snapshot, before);
            // Quiet: the limit holds for the file stderr goes to as well.
            launch l = in_dir(dir.path(), {"-q", "frames.txt"});
            l.env = {PIECES_ENV};
            l.limits = {{RLIMIT_FSIZE, before.size() + c.room}};
            const outcome o = run_to_end(l);
            if (c.room >= BLOCK) {
                EXPECT_EQ(o.status, 0) << where << ": " << o.err;
                EXPECT_TRUE(same_text(read_file(snapshot), before + empty_block("0.000000e+000"))) << where;
                continue;
            }
            EXPECT_EQ(o.status, 1) << where;
            EXPECT_EQ(o.err, "grainview: cannot write 'grain_0.dat': File too large\n") << where;
            if (before.empty())
                EXPECT_FALSE(file_exists(snapshot)) << where << ": no empty file is left";
            else
                EXPECT_TRUE(same_text(read_file(snapshot), before)) << where;
        }
    }
}

class BlockInPiecesStopped : public ::testing::TestWithParam<stop_case> {};

// A stop signal or a kill that comes after the first pieces of a block
// are in the file: the stop waits for the block's last piece; the kill
// leaves a block cut short, which the next run removes.
TEST_P(BlockInPiecesStopped, LeavesOnlyWholeBlocks) {
    scratch_directory dir;
    const std::string snapshot = dir.path() + "/grain_0.dat";
    write_file(dir.path() + "/frames.txt", empty_frames({"0", "5"}));  // a frame after the block's to stop before
    const std::string whole = empty_block("0.000000e+000");
    launch l = in_dir(dir.path(), {"frames.txt"});
    l.env = {PIECES_ENV, {"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};
    running r(l);
    r.go();
    ASSERT_TRUE(wait_for_half_written(snapshot, static_cast<off_t>(FIRST_PIECE)));
    r.signal(GetParam().signal);
    const int status = r.wait();
    EXPECT_EQ(status, 128 + GetParam().signal);
    if (GetParam().signal != SIGKILL) {
        EXPECT_EQ(r.err(), std::string("grainview: stopped by ") + GetParam().name + " after frame 1\n");
        EXPECT_TRUE(same_text(read_file(snapshot), whole));
        return;
    }
    const off_t torn = size_of(snapshot);
    EXPECT_GT(torn, static_cast<off_t>(FIRST_PIECE));
    EXPECT_LT(torn, static_cast<off_t>(BLOCK));
    launch next = in_dir(dir.path(), {"frames.txt"});
    next.env = {PIECES_ENV};
    const outcome o = run_to_end(next);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, appending_warning("grain_0.dat") +
                         "grainview: warning: removed a snapshot block cut short from the end of 'grain_0.dat' (" +
                         std::to_string(torn) + " bytes)\n");
    EXPECT_TRUE(same_text(read_file(snapshot), whole));
}

INSTANTIATE_TEST_SUITE_P(Signals, BlockInPiecesStopped,
                         ::testing::Values(stop_case{SIGTERM, "SIGTERM"}, stop_case{SIGKILL, "SIGKILL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- snapshot names that are not regular files ------------------------------

struct name_case {
    // make puts something other than a regular file where the snapshot should go; message is the
    // error without the "grainview: " in front.
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* message;
};

class SnapshotName : public ::testing::TestWithParam<name_case> {};

TEST_P(SnapshotName, IsAnErrorAndNothingIsWritten) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    // The symlink case points here, so a program that followed the link would append its block to
    // this file.
    write_file(dir.path() + "/target", "keep");
    GetParam().make(dir.path());
    const outcome o = run_to_end(in_dir(dir.path(), {"frames.txt"}), 20);  // a FIFO must not hold the run
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("grainview: ") + GetParam().message + "\n");
    EXPECT_EQ(read_file(dir.path() + "/target"), "keep");
}

// A dangling link is a case of its own, because an open that may create files follows it and makes
// the missing target. A FIFO opened for writing normally blocks until there is a reader, which the
// short time limit of the test would catch.
INSTANTIATE_TEST_SUITE_P(
    Names, SnapshotName,
    ::testing::Values(
        name_case{"symlink",
                  [](const std::string& d) { ASSERT_EQ(symlink("target", (d + "/grain_0.dat").c_str()), 0); },
                  "cannot open 'grain_0.dat': not a regular file (a symbolic link)"},
        name_case{"dangling_symlink",
                  [](const std::string& d) { ASSERT_EQ(symlink("nowhere", (d + "/grain_0.dat").c_str()), 0); },
                  "cannot open 'grain_0.dat': not a regular file (a symbolic link)"},
        name_case{"fifo", [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/grain_0.dat").c_str(), 0644), 0); },
                  "cannot open 'grain_0.dat': not a regular file (a FIFO)"},
        name_case{"directory", [](const std::string& d) { ASSERT_EQ(mkdir((d + "/grain_0.dat").c_str(), 0755), 0); },
                  "cannot open 'grain_0.dat': Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- picture temporary files ---------------------------------------------

// A link planted where a predictable temporary name would be is never
// followed; the picture still arrives.
TEST(PictureTemporary, IsNotAPredictableNameThatALinkCanTake) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    write_file(dir.path() + "/victim", "keep");
    ASSERT_EQ(mkdir((dir.path() + "/pics").c_str(), 0755), 0);
    // The child is forked but held at its pipe, and the exec keeps the pid. The link with the pid
    // in its name is therefore in place before the program runs its first line; r.wait() below
    // lets it start.
    running r(in_dir(dir.path(), {"--png", "pics", "frames.txt"}));
    const std::string planted = "grain_0.png.tmp" + std::to_string(r.pid());
    // A link's target is taken from the directory of the link, so "../victim" leads from pics to
    // the file beside it.
    ASSERT_EQ(symlink("../victim", (dir.path() + "/pics/" + planted).c_str()), 0);
    EXPECT_EQ(r.wait(), 0) << r.err();
    EXPECT_EQ(read_file(dir.path() + "/victim"), "keep");
    EXPECT_TRUE(is_whole_png(read_file(dir.path() + "/pics/grain_0.png")));
    // The planted link is still there untouched, and the program's own temporary file is gone.
    EXPECT_EQ(entries(dir.path() + "/pics"), (std::vector<std::string>{"grain_0.png", planted}));
}

// ---- full disks -----------------------------------------------------------

// A small tmpfs (root only), filled up to `free_bytes` of free space.
class FullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp leaves out the test's body, but TearDown still runs, which is why
        // mounted_ records whether there is a disk to take down.
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        disk_ = dir_.path() + "/disk";
        ASSERT_EQ(mkdir(disk_.c_str(), 0755), 0);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=600k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted_ = true;
        // The input lies outside the small disk, so only the outputs and the filler use up its
        // space.
        write_file(dir_.path() + "/frames.txt", empty_frames({"0", "5"}));
    }
    void TearDown() override {
        // MNT_DETACH takes the mount out of the tree even if something still has it open. TearDown
        // runs before dir_ is destroyed, so the disk is off the scratch directory by then.
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }

    // Fills the disk, then frees `free_bytes`.
    void fill(off_t free_bytes) {
        const int fd = open((disk_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        // A short write still counts as progress; the loop ends when a write puts nothing in or
        // fails, which is when the disk has no space left.
        while (write(fd, chunk.data(), chunk.size()) > 0) {}
        const off_t full = lseek(fd, 0, SEEK_END);
        // Shortening the filler gives back the space asked for: 8192 bytes are two 4096-byte pages
        // of the tmpfs, and 0 leaves the disk full. Asking for more than the filler holds empties
        // it.
        ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, full - free_bytes)), 0);
        close(fd);
    }

    outcome run(std::vector<std::string> args) {
        args.push_back("frames.txt");
        return run_to_end(in_dir(dir_.path(), args));
    }

    scratch_directory dir_;
    std::string disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, APlotThatDoesNotFitIsAnErrorAndLeavesNoFile) {
    fill(8192);
    const outcome o = run({"--plot", "disk/p.png"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("grainview: cannot write 'disk/p.png': ", 0), 0u) << o.err;
    // One line end means one message, so the failure is reported once. The reason after the name
    // is left open and printed on a mismatch.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    // Only p.png and names with a leading dot are looked for; other names on the disk do not fail
    // the test.
    const std::vector<std::string> left = entries(disk_);
    EXPECT_EQ(std::count(left.begin(), left.end(), "p.png"), 0);
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
        << "no temporary file is left";
}

TEST_F(FullDisk, StatisticsThatDoNotFitAreAnErrorAndLeaveOnlyWholeRows) {
    // A full tmpfs can still create an empty file, since that takes no page, and only the first
    // write fails. The check that filler is alone on the disk therefore shows that the file was
    // removed again.
    fill(0);
    const outcome none = run({"--stats", "disk/s.csv"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "grainview: cannot write 'disk/s.csv': No space left on device\n");
    EXPECT_EQ(entries(disk_), std::vector<std::string>{"filler"});
}

TEST_F(FullDisk, APictureThatDoesNotFitIsAnErrorAndLeavesNoFile) {
    fill(0);
    const outcome o = run({"--png", "disk"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "grainview: cannot write 'disk/grain_0.png': No space left on device\n");
    EXPECT_EQ(entries(disk_), std::vector<std::string>{"filler"});
}

// A block of the 64^3 grid (3.9 MB) cannot fit on the 600 kB disk.
TEST_F(FullDisk, ASnapshotThatDoesNotFitLeavesTheFileAsItWas) {
    write_file(dir_.path() + "/big.txt", empty_frames({"0"}, 64));
    // Set up by hand because in_dir would ask for the 16^3 grid, while this run needs the default
    // of 64^3. The disk is not filled: the block is 262144 * 15 + 18 = 3932178 bytes and too large
    // for it even when empty.
    launch l;
    l.cwd = disk_;
    l.args = {CHECKPOINT_ARG, "../big.txt"};
    const outcome fresh = run_to_end(l);
    EXPECT_EQ(fresh.status, 1);
    EXPECT_EQ(fresh.err, "grainview: cannot write 'grain_0.dat': No space left on device\n");
    EXPECT_EQ(entries(disk_), std::vector<std::string>{});
    // This write can succeed only if the failed run gave its space back. The second run must then
    // leave these 6 bytes alone.
    write_file(disk_ + "/grain_0.dat", "notes\n");
    EXPECT_EQ(run_to_end(l).status, 1);
    EXPECT_EQ(read_file(disk_ + "/grain_0.dat"), "notes\n");
}

// The disk fills up after the first pieces of a 64^3 block in pieces of
// 10,000 values (150 kB): they come back out, as a single write would.
TEST_F(FullDisk, ASnapshotInPiecesThatDoesNotFitLeavesTheFileAsItWas) {
    write_file(dir_.path() + "/big.txt", empty_frames({"0"}, 64));
    launch l;
    l.cwd = disk_;
    l.args = {CHECKPOINT_ARG, "../big.txt"};
    l.env = {{"GRAINVIEW_TEST_PIECE_POINTS", "10000"}};
    for (const std::string& before : {std::string(), std::string("notes\n")}) {
        if (!before.empty()) write_file(disk_ + "/grain_0.dat", before);
        const outcome o = run_to_end(l);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, (before.empty() ? "" : appending_warning("grain_0.dat")) +
                             "grainview: cannot write 'grain_0.dat': No space left on device\n");
        if (before.empty())
            EXPECT_EQ(entries(disk_), std::vector<std::string>{});
        else
            EXPECT_TRUE(same_text(read_file(disk_ + "/grain_0.dat"), before));
    }
}

// ---- standard output --------------------------------------------------------

TEST(StandardOutput, LinesThatCannotBeWrittenMakeTheRunFail) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    launch l = in_dir(dir.path(), {"frames.txt"});
    // Every write to /dev/full fails with "No space left on device", so this needs neither root
    // nor a full disk.
    l.stdout_path = "/dev/full";
    const outcome run = run_to_end(l);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "grainview: cannot write standard output: No space left on device\n");

    // The same launch, still with /dev/full as its output, shows that the failure counts for
    // --version too, which processes no frames.
    l.args = {"--version"};
    const outcome version = run_to_end(l);
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.err, "grainview: cannot write standard output: No space left on device\n");
}

// ---- outputs that name an input ----------------------------------------------

struct clash_case {
    // frame_file is written by the test and given as the last argument. make may be left empty
    // when the case needs nothing else in the directory.
    const char* name;
    std::string frame_file;
    std::vector<std::string> args;
    std::function<void(const std::string& dir)> make;
    std::string message;
};

class OutputClash : public ::testing::TestWithParam<clash_case> {};

TEST_P(OutputClash, IsAUsageErrorBeforeAnythingIsWritten) {
    scratch_directory dir;
    const std::string frames = empty_frames({"0"});
    write_file(dir.path() + "/" + GetParam().frame_file, frames);
    // Made for each case, though just the spelling "sub/../frames.txt" goes through it.
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    if (GetParam().make) GetParam().make(dir.path());
    // Listed after make has run, so a link that belongs to the case is not taken for an output of
    // the program.
    const std::vector<std::string> before = entries(dir.path());
    std::vector<std::string> args = GetParam().args;
    args.push_back(GetParam().frame_file);
    const outcome o = run_to_end(in_dir(dir.path(), args));
    // Status 2 marks a usage error, as against the 1 of an output that failed during the run.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "grainview: " + GetParam().message + "\n");
    EXPECT_EQ(read_file(dir.path() + "/" + GetParam().frame_file), frames);
    EXPECT_EQ(entries(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Clashes, OutputClash,
    ::testing::Values(clash_case{"stats_is_the_frame_file",
                                 "frames.txt",
                                 {"--stats", "frames.txt"},
                                 {},
                                 "--stats 'frames.txt' is the frame file 'frames.txt'"},
                      clash_case{"another_spelling",
                                 "frames.txt",
                                 {"--stats", "sub/../frames.txt"},
                                 {},
                                 "--stats 'sub/../frames.txt' is the frame file 'frames.txt'"},
                      clash_case{
                          "plot_through_a_link",
                          "frames.txt",
                          {"--plot", "p.png"},
                          [](const std::string& d) { ASSERT_EQ(symlink("frames.txt", (d + "/p.png").c_str()), 0); },
                          "--plot 'p.png' is the frame file 'frames.txt'"},
                      clash_case{"hard_link",
                                 "frames.txt",
                                 {"--stats", "s.csv"},
                                 [](const std::string& d) {
                                     ASSERT_EQ(link((d + "/frames.txt").c_str(), (d + "/s.csv").c_str()), 0);
                                 },
                                 "--stats 's.csv' is the frame file 'frames.txt'"},
                      clash_case{"stats_is_a_snapshot_file",
                                 "frames.txt",
                                 {"--stats", "grain_0.dat"},
                                 {},
                                 "--stats 'grain_0.dat' is also the snapshot file 'grain_0.dat'"},
                      clash_case{"frame_file_is_a_snapshot_file",
                                 "grain_0.dat",
                                 {},
                                 {},
                                 "the snapshot file 'grain_0.dat' is the frame file 'grain_0.dat'"},
                      clash_case{"frame_file_is_a_picture",
                                 "grain_0.png",
                                 {"--png", "."},
                                 {},
                                 "the picture './grain_0.png' is the frame file 'grain_0.png'"},
                      clash_case{"frame_file_is_the_xdmf_file_of_the_export",
                                 "frames.xmf",
                                 {"--export", "frames.h5"},
                                 {},
                                 "the XDMF file of --export 'frames.xmf' is the frame file 'frames.xmf'"},
                      clash_case{"stats_is_the_xdmf_file_of_the_export",
                                 "frames.txt",
                                 {"--stats", "e.xmf", "--export", "e.h5"},
                                 {},
                                 "the XDMF file of --export 'e.xmf' is also --stats 'e.xmf'"},
                      clash_case{"inside_an_output_directory_not_made_yet",
                                 "frames.txt",
                                 {"-o", "new", "--stats", "new/grain_0.dat"},
                                 {},
                                 "--stats 'new/grain_0.dat' is also the snapshot file 'new/grain_0.dat'"},
                      clash_case{"inside_a_directory_not_made_yet_spelt_otherwise",
                                 "frames.txt",
                                 {"--png", "new/pics", "--plot", "./new//pics/./grain_0.png"},
                                 {},
                                 "--plot './new//pics/./grain_0.png' is also the picture 'new/pics/grain_0.png'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- results replaced only by a run that ends well ----------------------------

// A run killed while it waits for frames leaves the statistics of the run
// before it as they were, and no temporary file.
TEST(KilledWhileWaiting, LeavesTheEarlierResultsAsTheyWere) {
    scratch_directory dir;
    const std::string csv = "the statistics of an earlier run\n";
    const std::string picture = "the picture of an earlier run";
    write_file(dir.path() + "/s.csv", csv);
    ASSERT_EQ(mkdir((dir.path() + "/pics").c_str(), 0755), 0);
    write_file(dir.path() + "/pics/grain_5.png", picture);

    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    launch l = in_dir(dir.path(), {"--checkpoints=0,5", "--stats", "s.csv", "--png", "pics", "-"});
    l.stdin_fd = feed[0];
    running r(l);
    r.go();
    close(feed[0]);
    const std::string frames = empty_frames({"0", "5"}) + "1";
    ASSERT_EQ(write(feed[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    // The run now waits for the rest of the third frame.
    ASSERT_TRUE(wait_for_lines(dir.path() + "/grain_5.dat", 2));
    ASSERT_TRUE(wait_until_waiting(r.pid()));
    r.signal(SIGKILL);
    close(feed[1]);
    EXPECT_EQ(r.wait(), 128 + SIGKILL);
    EXPECT_EQ(read_file(dir.path() + "/s.csv"), csv);
    EXPECT_EQ(read_file(dir.path() + "/pics/grain_5.png"), picture);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"grain_0.dat", "grain_5.dat", "pics", "s.csv"}));
    EXPECT_EQ(entries(dir.path() + "/pics"), (std::vector<std::string>{"grain_5.png"}));
}

// ---- threads that cannot be had -------------------------------------------------

struct threads_case {
    const char* name;
    // Kept as text because it is used twice, as the argument and inside the expected warning.
    const char* threads;
    rlim_t address_space_kb;
    bool fewer;  // fewer threads than asked for are running
};

class Threads : public ::testing::TestWithParam<threads_case> {};

// Under a limit of address space the run goes on with the threads it can
// have, and says so when that is fewer than asked for.
TEST_P(Threads, ThatCannotBeStartedAreDoneWithout) {
#if defined(__SANITIZE_ADDRESS__)
    // The macro is set by the compiler when the address sanitizer is on, so in such a build each
    // of these cases is skipped.
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    launch l = in_dir(dir.path(), {"--threads", GetParam().threads, "frames.txt"});
    // The table counts in units of 1024 bytes and setrlimit in bytes: 400000 becomes 409,600,000.
    l.limits = {{RLIMIT_AS, GetParam().address_space_kb * 1024}};
    const outcome o = run_to_end(l);
    EXPECT_EQ(o.status, 0) << o.err;
    if (GetParam().fewer) {
        // How many threads fit depends on the machine, so the pattern leaves that number open.
        // regex_match has to cover the whole text, so a second message would fail the test.
        EXPECT_TRUE(std::regex_match(o.err, std::regex(std::string("grainview: warning: running on [0-9]+ threads "
                                                                   "instead of ") +
                                                       GetParam().threads + ": no more could be started\n")))
            << o.err;
    } else {
        EXPECT_EQ(o.err, "");
    }
    // The snapshot must be the same however many threads were running.
    EXPECT_TRUE(same_text(read_file(dir.path() + "/grain_0.dat"), empty_block("0.000000e+000")));
}

// A thread's stack takes address space when it is reserved, not when it is touched, so the limit
// caps the number of threads. Before the program's own needs, 64 threads in 400000 kB have 6250 kB
// each, enough for all to start; 256 in 200000 kB have about 781, and 64 in 100000 kB about 1562,
// where some must be done without.
INSTANTIATE_TEST_SUITE_P(Limits, Threads,
                         ::testing::Values(threads_case{"t64_in_400MB", "64", 400000, false},
                                           threads_case{"t256_in_200MB", "256", 200000, true},
                                           threads_case{"t64_in_100MB", "64", 100000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the other outputs: one writer for all --------------------------------------

// Each output the run puts in place, by its option and the name it is put
// under.
struct output_case {
    const char* name;
    std::vector<std::string> args;
    std::string path;  // relative to the run's directory
};

const output_case OUTPUTS[] = {
    {"stats", {"--stats", "out.csv"}, "out.csv"},
    {"grains", {"--grains", "out.csv"}, "out.csv"},
    {"plot", {"--plot", "out.png"}, "out.png"},
    {"plot_histogram", {"--plot", "p.svg"}, "p.histogram.csv"},
    {"plot_faces", {"--plot", "p.pdf"}, "p.faces.csv"},
    {"plot_fit", {"--plot", "p.png"}, "p.fit.csv"},
    {"lifetimes", {"--lifetimes", "out.csv"}, "out.csv"},
    {"boundaries", {"--boundaries", "out.csv"}, "out.csv"},
    {"export", {"--export", "out.h5"}, "out.h5"},
    {"export_xdmf", {"--export", "e.h5"}, "e.xmf"},
    {"picture", {"--png", "pics"}, "pics/grain_0.png"},
};

class EveryOutput : public ::testing::TestWithParam<output_case> {
protected:
    void SetUp() override {
        write_file(dir_.path() + "/frames.txt", empty_frames({"0", "5"}));
        write_file(dir_.path() + "/target", "keep");
        ASSERT_EQ(mkdir((dir_.path() + "/pics").c_str(), 0755), 0);
    }
    std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
    launch run_of(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("frames.txt");
        return in_dir(dir_.path(), args);
    }
    scratch_directory dir_;
};

// A link (to a file or to nothing), a FIFO, a device or a directory where
// the output goes is refused before any frame is read: nothing is written
// anywhere, what a link leads to stays as it was, and nothing waits.
TEST_P(EveryOutput, RefusesANameThatIsNotARegularFileBeforeAnyWork) {
    for (const odd_name& kind : odd_names()) {
        SCOPED_TRACE(kind.name);
        const std::string path = at(GetParam().path);
        if (!kind.make(path, at("target"))) continue;
        const std::vector<std::string> before = entries(dir_.path());
        const outcome o = run_to_end(run_of(), 20);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "grainview: cannot write '" + GetParam().path + "': " + kind.reason + "\n");
        EXPECT_EQ(entries(dir_.path()), before) << "nothing is written, not even a snapshot block";
        EXPECT_EQ(read_file(at("target")), "keep");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "the name is left as it was";
        if (S_ISDIR(st.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
}

// The file replaced keeps its mode; a new one gets 0666 less the umask.
TEST_P(EveryOutput, KeepsTheModeOfTheFileItReplaces) {
    const mode_t mask = umask(022);  // the program's, which it inherits
    write_file(at(GetParam().path), "old");
    ASSERT_EQ(chmod(at(GetParam().path).c_str(), 0600), 0);
    const outcome o = run_to_end(run_of());
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st;
    ASSERT_EQ(lstat(at(GetParam().path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(at(GetParam().path)), "old");

    ASSERT_EQ(unlink(at(GetParam().path).c_str()), 0);
    launch fresh = run_of();
    ASSERT_EQ(run_to_end(fresh).status, 0);
    ASSERT_EQ(lstat(at(GetParam().path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    umask(mask);
}

// A run that fails at its first frame, or later, leaves the file of the
// run before it exactly as it was, and no file of its own.
TEST_P(EveryOutput, ARunThatFailsLeavesTheEarlierFileAsItWas) {
    const std::string earlier = "the result of an earlier run\n";
    for (const std::string& bad : {std::string("0 0 0 x"), empty_frames({"0"}) + "5 0 0 x"}) {
        write_file(at(GetParam().path), earlier);
        write_file(at("frames.txt"), bad);
        const outcome o = run_to_end(run_of());
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(read_file(at(GetParam().path)), earlier);
        for (const std::string& dir : {dir_.path(), at("pics")})
            for (const std::string& name : entries(dir)) EXPECT_NE(name[0], '.') << "a temporary file: " << name;
    }
}

// With named temporary files (as on a file system without unnamed ones),
// a temporary file that someone replaces with a link meanwhile is never
// written through nor renamed into place.
TEST_P(EveryOutput, ATemporaryFileReplacedMeanwhileIsNeverWrittenThroughNorPutInPlace) {
    launch slow = run_of();
    slow.env = {{"GRAINVIEW_TEST_NAMED_TEMPORARIES", "1"}, {"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};
    running racer_target(slow);
    racer_target.go();
    ASSERT_TRUE(wait_for_half_written(at("grain_0.dat"), 0));
    const std::string dir = GetParam().path.find('/') != std::string::npos ? at("pics") : dir_.path();
    const std::string base = GetParam().path.substr(GetParam().path.rfind('/') + 1);
    std::vector<std::string> replaced;
    for (const std::string& name : entries(dir)) {
        if (name.rfind("." + base + ".gv", 0) != 0) continue;
        ASSERT_EQ(unlink((dir + "/" + name).c_str()), 0);
        ASSERT_EQ(symlink((dir_.path() + "/target").c_str(), (dir + "/" + name).c_str()), 0);
        replaced.push_back(name);
    }
    ASSERT_EQ(replaced.size(), 1u) << "the temporary file of " << GetParam().path;
    EXPECT_EQ(racer_target.wait(), 1);
    EXPECT_EQ(racer_target.err(),
              "grainview: cannot write '" + GetParam().path + "': its temporary file was removed or replaced\n");
    EXPECT_EQ(read_file(at("target")), "keep");
    EXPECT_FALSE(file_exists(at(GetParam().path)));
}

// A killed run's named temporary files are removed by the next run that
// writes the same outputs.
TEST_P(EveryOutput, TemporaryFilesOfAKilledRunGoWithTheNextRun) {
    launch slow = run_of();
    slow.env = {{"GRAINVIEW_TEST_NAMED_TEMPORARIES", "1"}, {"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};
    running killed(slow);
    killed.go();
    ASSERT_TRUE(wait_for_half_written(at("grain_0.dat"), 0));
    killed.signal(SIGKILL);
    ASSERT_EQ(killed.wait(), 128 + SIGKILL);
    const std::string dir = GetParam().path.find('/') != std::string::npos ? at("pics") : dir_.path();
    auto hidden = [&] {
        std::size_t count = 0;
        for (const std::string& name : entries(dir)) count += name[0] == '.';
        return count;
    };
    EXPECT_GE(hidden(), 1u) << "the killed run's temporary files";
    launch next = run_of();
    next.env = {{"GRAINVIEW_TEST_NAMED_TEMPORARIES", "1"}};
    const outcome o = run_to_end(next);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(hidden(), 0u);
    EXPECT_TRUE(file_exists(at(GetParam().path)));
}

INSTANTIATE_TEST_SUITE_P(Outputs, EveryOutput, ::testing::ValuesIn(OUTPUTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A grid of 512^3 and an export on a frame file of two bytes: the run ends
// at the frame file, before building anything of the grid's size, and the
// earlier export stays.
TEST(ARunThatFailsAtOnce, BuildsNothingLargeAndLeavesTheExport) {
    scratch_directory dir;
    write_file(dir.path() + "/bad.txt", "0 ");
    write_file(dir.path() + "/e.h5", "earlier");
    write_file(dir.path() + "/e.xmf", "earlier");
    launch l;
    l.cwd = dir.path();
    l.args = {"--grid", "512", "--export", "e.h5", "bad.txt"};
    const auto start = std::chrono::steady_clock::now();
    const outcome o = run_to_end(l);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "grainview: bad.txt:1:3: frame 1 is incomplete: the data end after point 0 of 134217728\n");
    EXPECT_LT(took, std::chrono::seconds(2));
    // The geometry alone of 512^3 is 1.6 GB.
    rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "peak kB of the run";
    EXPECT_EQ(read_file(dir.path() + "/e.h5"), "earlier");
    EXPECT_EQ(read_file(dir.path() + "/e.xmf"), "earlier");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"bad.txt", "e.h5", "e.xmf"}));
}

// ---- SIGPIPE on standard output --------------------------------------------------

// `grainview ... | head -1`: the first time line that finds no reader
// stops the run at the frame's end as a stop signal does; every output of
// the frames so far is put in place and no temporary file is left.
TEST(StandardOutputClosed, StopsTheRunAsAStopSignalDoes) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0", "5", "10"}));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // no reader
    launch l = in_dir(dir.path(), {"--stats", "s.csv", "--export", "e.h5", "--plot", "p.png", "frames.txt"});
    l.stdout_fd = out[1];
    running r(l);
    close(out[1]);
    EXPECT_EQ(r.wait(), 128 + SIGPIPE);
    EXPECT_EQ(r.err(), "grainview: stopped by SIGPIPE after frame 1\n");
    EXPECT_EQ(csv_rows(dir.path() + "/s.csv"), std::vector<std::string>{"1,0,0,,,0,1,0"});
    EXPECT_TRUE(is_whole_png(read_file(dir.path() + "/p.png")));
    EXPECT_EQ(read_file(dir.path() + "/e.h5").substr(0, 8), "\x89HDF\r\n\x1a\n");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"e.h5", "e.xmf", "frames.txt", "grain_0.dat",
                                                             "p.faces.csv", "p.fit.csv", "p.histogram.csv", "p.png",
                                                             "s.csv"}));
}

// ---- the export on a full disk and under a file size limit -----------------------

// At every fill level the export either fits or fails with the system's
// reason, never ending by a signal, and leaves nothing on the disk.
TEST_F(FullDisk, AnExportThatDoesNotFitGivesTheSystemsReasonAndLeavesNoFile) {
    for (off_t free_bytes = 0; free_bytes <= 64 * 1024; free_bytes += 4096) {
        SCOPED_TRACE(free_bytes);
        fill(free_bytes);
        const outcome o =
            run({"-q", "--checkpoints", "1000", "--export-frames", "all", "--export", "disk/e.h5"});
        ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status << " " << o.err;
        if (o.status == 1) {
            EXPECT_TRUE(o.err == "grainview: cannot write 'disk/e.h5': No space left on device\n" ||
                        o.err == "grainview: cannot write 'disk/e.xmf': No space left on device\n")
                << o.err;
            EXPECT_EQ(entries(disk_), std::vector<std::string>{"filler"});
        }
        unlink((disk_ + "/e.h5").c_str());
        unlink((disk_ + "/e.xmf").c_str());
    }
}

TEST(FileSizeLimit, AnExportBeyondItGivesTheSystemsReasonAndLeavesNoFile) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", empty_frames({"0", "5", "10"}));
    // From 2 kB up: stderr is a file under the same limit.
    for (rlim_t limit = 2048; limit <= 48 * 1024; limit += 2048) {
        SCOPED_TRACE(limit);
        launch l = in_dir(dir.path(), {"-q", "--checkpoints", "1000", "--export-frames", "all", "--export", "e.h5",
                                       "frames.txt"});
        l.limits = {{RLIMIT_FSIZE, limit}};
        const outcome o = run_to_end(l);
        ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status << " " << o.err;
        if (o.status == 1) {
            EXPECT_EQ(o.err, "grainview: cannot write 'e.h5': File too large\n");
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"frames.txt"});
        }
        unlink((dir.path() + "/e.h5").c_str());
        unlink((dir.path() + "/e.xmf").c_str());
    }
}

// ---- frames read in slabs ------------------------------------------------

// Slabs of two planes (eight a frame), blocks in pieces of 500 values
// written slowly: a block goes to its file while its frame is still read.
const std::vector<std::pair<std::string, std::string>> SLAB_ENV = {
    {"GRAINVIEW_TEST_SLAB_POINTS", "512"}, PIECES_ENV, {"GRAINVIEW_TEST_SLOW_WRITE", std::to_string(SLOW_PAUSE_MS)}};

// A stop that comes while a frame's block is being written slab by slab
// drops the frame: its block is taken back out, the blocks and rows of the
// frames before it stay, and the run ends as a stop ends it.
TEST(SlabsStopped, TheFrameBeingReadLeavesNoBlock) {
    scratch_directory dir;
    const std::string snapshot = dir.path() + "/grain_0.dat";
    write_file(dir.path() + "/frames.txt", empty_frames({"0", "60", "100"}));
    ASSERT_EQ(run_to_end(in_dir(dir.path(), {"frames.txt"})).status, 0);
    const std::string before = read_file(snapshot);
    write_file(snapshot, before);
    launch l;
    l.cwd = dir.path();
    l.args = {GRID_ARG, "--checkpoints=60", "-q", "--stats", "s.csv", "frames.txt"};
    l.env = SLAB_ENV;
    running r(l);
    r.go();
    ASSERT_TRUE(wait_for_half_written(dir.path() + "/grain_60.dat", 0));
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 128 + SIGTERM);
    EXPECT_EQ(r.err(), "grainview: stopped by SIGTERM after frame 1\n");
    EXPECT_FALSE(file_exists(dir.path() + "/grain_60.dat")) << "the block's file, made by it, is removed";
    EXPECT_EQ(read_file(snapshot), before);
    EXPECT_EQ(csv_rows(dir.path() + "/s.csv"), std::vector<std::string>{"1,0,0,,,0,1,0"});
}

// A kill while a frame's block is written slab by slab leaves the block
// cut short; the next run, in slabs too, removes it and appends its own.
TEST(SlabsKilled, TheNextRunRemovesTheBlockCutShort) {
    scratch_directory dir;
    const std::string snapshot = dir.path() + "/grain_0.dat";
    write_file(dir.path() + "/frames.txt", empty_frames({"0"}));
    ASSERT_EQ(run_to_end(in_dir(dir.path(), {"frames.txt"})).status, 0);
    const std::string whole = read_file(snapshot);
    launch slow = in_dir(dir.path(), {"frames.txt"});
    slow.env = SLAB_ENV;
    running r(slow);
    r.go();
    ASSERT_TRUE(wait_for_half_written(snapshot, static_cast<off_t>(whole.size())));
    r.signal(SIGKILL);
    ASSERT_EQ(r.wait(), 128 + SIGKILL);
    const off_t torn = size_of(snapshot) - static_cast<off_t>(whole.size());
    ASSERT_GT(torn, 0);
    launch next = in_dir(dir.path(), {"frames.txt"});
    next.env = {{"GRAINVIEW_TEST_SLAB_POINTS", "512"}};
    const outcome o = run_to_end(next);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, appending_warning("grain_0.dat") +
                         "grainview: warning: removed a snapshot block cut short from the end of 'grain_0.dat' (" +
                         std::to_string(torn) + " bytes)\n");
    EXPECT_TRUE(same_text(read_file(snapshot), whole + whole));
}

}  // namespace

