// Runs as a batch system runs them: stopped by SIGTERM and run again with
// --resume, a frame file followed while a simulation still writes it,
// waits that a stop signal ends, progress on compressed input, and the
// messages that say what went wrong. Each run is the real program,
// headless, in a scratch directory.
#include "support/compress.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace test_support;

namespace {

const std::string PROGRAM = GRAINVIEW_BIN;

constexpr int NX = 6, NY = 5, NZ = 4;
const std::string GRID_ARG = "--grid=6,5,4";
const std::vector<std::string> TIMES = {"0", "10", "20", "60", "70", "100", "110", "200"};

// A frame of a few grains that change from frame to frame: one or two
// entries a point, one point per line.
std::string grain_frame(std::size_t n) {
    std::string text = TIMES.at(n) + "\n";
    char line[96];
    for (int i = 0; i < NX; ++i)
        for (int j = 0; j < NY; ++j)
            for (int k = 0; k < NZ; ++k) {
                const int id = 1 + i / static_cast<int>(2 + n % 2) * 4 + j / 3 * 2 + k / 2;
                const double v = 0.55 + 0.09 * static_cast<double>((i + j + k + n) % 5);
                if ((i + k + n) % 7 == 0)
                    std::snprintf(line, sizeof line, "2 %d %.6e %d %.6e\n", id, v, id + 1, 1.0 - v);
                else
                    std::snprintf(line, sizeof line, "1 %d %.6e\n", id, v);
                text += line;
            }
    return text;
}

std::string frames(std::size_t first, std::size_t last) {
    std::string text;
    for (std::size_t n = first; n < last; ++n) text += grain_frame(n);
    return text;
}

std::size_t lines_of(const std::string& path) {
    if (!file_exists(path)) return 0;
    const std::string text = read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void append_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The program in the background: `grainview --headless ARGS` in dir, its
// output to files outside dir.
class background_run {
public:
    background_run(const std::string& dir, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}, bool headless = true)
        : logs_(make_scratch_dir()) {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = ::open((logs_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open((logs_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            for (int s : {SIGTERM, SIGINT, SIGHUP}) std::signal(s, SIG_DFL);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str())};
            if (headless) argv.push_back(const_cast<char*>("--headless"));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PROGRAM.c_str(), argv.data());
            _exit(127);
        }
    }
    ~background_run() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        remove_tree(logs_);
    }
    void signal(int s) { kill(pid_, s); }
    // The exit status (128 + N for a signal N), or -1 after the deadline.
    int wait(double seconds = 30) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
            int raw;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    bool running() { return wait(0) < 0; }
    std::string out() const { return read_file(logs_ + "/out"); }
    std::string err() const { return read_file(logs_ + "/err"); }

private:
    std::string logs_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A progress line after every frame: how a test sees which frames a run
// has processed (its other outputs are put in place only when it ends).
const std::vector<std::string> PROGRESS_EACH_FRAME = {"--progress", "0.000001"};

bool has_processed(const background_run& run, std::size_t frames) {
    return run.err().find("grainview: frame " + std::to_string(frames) + ", ") != std::string::npos;
}

// The text without the progress lines.
std::string without_progress(const std::string& text) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 17, "grainview: frame ") != 0) kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

bool wait_until(const std::function<bool()>& done, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every output a run can have: snapshots, pictures, the CSVs, the export
// of every frame, the plot and its tables.
std::vector<std::string> all_outputs() {
    return {GRID_ARG,   "--checkpoints=0,60,100,200",
            "--stats",  "s.csv",
            "--grains", "g.csv",
            "--boundaries", "b.csv",
            "--lifetimes", "l.csv",
            "--png",    "pics",
            "--export", "e.h5",
            "--export-frames", "all",
            "--plot",   "p.png",
            "-o",       "snap"};
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Every file under dir, by its path below dir, with its bytes.
void collect(const std::string& dir, const std::string& below, std::map<std::string, std::string>& files) {
    for (const std::string& name : entries(dir + "/" + below)) {
        const std::string rel = below.empty() ? name : below + "/" + name;
        struct stat st;
        ASSERT_EQ(::stat((dir + "/" + rel).c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            collect(dir, rel, files);
        else
            files[rel] = read_file(dir + "/" + rel);
    }
}

void expect_same_outputs(const std::string& expected_dir, const std::string& actual_dir, const std::string& what) {
    std::map<std::string, std::string> expected, actual;
    collect(expected_dir, "", expected);
    collect(actual_dir, "", actual);
    std::vector<std::string> expected_names, actual_names;
    for (const auto& [name, bytes] : expected) expected_names.push_back(name);
    for (const auto& [name, bytes] : actual) actual_names.push_back(name);
    ASSERT_EQ(actual_names, expected_names) << what;
    for (const auto& [name, bytes] : expected) {
        EXPECT_FALSE(bytes.empty()) << what << ": " << name;
        EXPECT_TRUE(actual[name] == bytes) << what << ": " << name << " differs (" << actual[name].size() << " vs "
                                           << bytes.size() << " bytes)";
    }
}

std::string uninterrupted_run(const std::string& root) {
    const std::string dir = root + "/whole";
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/frames.txt", frames(0, TIMES.size()));
    const run_result r = run_headless_in(PROGRAM, dir, with(all_outputs(), {"frames.txt"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "time 0.000000\ntime 60.000000\ntime 100.000000\ntime 200.000000\n");
    return dir;
}

// ---- --resume --------------------------------------------------------------

struct stop_points {
    const char* name;
    // Frames the file holds when each run is stopped, and whether half of
    // the next frame is there too (the run then waits inside it).
    std::vector<std::pair<std::size_t, bool>> stops;
};

class ResumeAfterStops : public ::testing::TestWithParam<stop_points> {};

// The frame file grows as a simulation writes it; each run follows it and
// is stopped by SIGTERM while it waits for more, the next one resumes.
// The last run reads the whole file: every output equals, byte for byte,
// that of one run that was never stopped.
TEST_P(ResumeAfterStops, EqualsOneUninterruptedRun) {
    scratch_directory root;
    const std::string whole = uninterrupted_run(root.path());
    const std::string dir = root.path() + "/stopped";
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/frames.txt", "");
    std::size_t written = 0;
    bool first = true;
    for (const auto& [frames_held, half_more] : GetParam().stops) {
        append_file(dir + "/frames.txt", frames(written, frames_held));
        written = frames_held;
        const std::string half = half_more ? grain_frame(frames_held).substr(0, grain_frame(frames_held).size() / 2) : "";
        append_file(dir + "/frames.txt", half);
        std::vector<std::string> args = with(with(all_outputs(), PROGRESS_EACH_FRAME), {"--follow", "frames.txt"});
        if (!first) args.push_back("--resume");
        first = false;
        background_run run(dir, args);
        // The progress line is the last thing written for a frame.
        ASSERT_TRUE(wait_until([&] { return has_processed(run, frames_held); })) << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(run.running()) << run.err();
        run.signal(SIGTERM);
        ASSERT_EQ(run.wait(10), 128 + SIGTERM) << "a stop ends the wait for the file to grow";
        const std::string err = run.err();
        const std::string said = "grainview: stopped by SIGTERM after frame " + std::to_string(frames_held) + "\n";
        EXPECT_TRUE(err.size() >= said.size() && err.compare(err.size() - said.size(), said.size(), said) == 0) << err;
        if (half_more) {
            // The rest of the frame that was waited for.
            append_file(dir + "/frames.txt", grain_frame(frames_held).substr(half.size()));
            ++written;
        }
    }
    append_file(dir + "/frames.txt", frames(written, TIMES.size()));
    const run_result last = run_headless_in(PROGRAM, dir, with(all_outputs(), {"--resume", "frames.txt"}));
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.err, "");
    expect_same_outputs(whole, dir, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ResumeAfterStops,
    ::testing::Values(stop_points{"after_the_first_frame", {{1, false}}},
                      stop_points{"after_a_checkpoint", {{4, false}}},
                      stop_points{"inside_a_frame", {{2, true}}},
                      stop_points{"three_times", {{1, false}, {3, true}, {6, false}}},
                      stop_points{"after_the_last_frame", {{8, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run made again with --resume after it ended finds every output whole:
// nothing is appended, nothing changes, and no checkpoint is announced.
TEST(Resume, AfterAWholeRunChangesNothing) {
    scratch_directory root;
    const std::string whole = uninterrupted_run(root.path());
    const std::string again = root.path() + "/again";
    ASSERT_EQ(std::system(("cp -r '" + whole + "' '" + again + "'").c_str()), 0);
    const run_result r = run_headless_in(PROGRAM, again, with(all_outputs(), {"--resume", "frames.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expect_same_outputs(whole, again, "resumed after the end");
}

// Without --resume the blocks are appended as ever, with one warning per
// file that held something.
TEST(Resume, WithoutItTheBlocksAreAppendedWithAWarning) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 2));
    const std::vector<std::string> args = {GRID_ARG, "--checkpoints=0,10", "frames.txt"};
    ASSERT_EQ(run_headless_in(PROGRAM, dir.path(), args).status, 0);
    const std::string block_0 = read_file(dir.path() + "/grain_0.dat");
    const run_result r = run_headless_in(PROGRAM, dir.path(), args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "grainview: warning: 'grain_0.dat' already holds data: this run appends its blocks (--resume continues "
              "a stopped run instead)\n"
              "grainview: warning: 'grain_10.dat' already holds data: this run appends its blocks (--resume continues "
              "a stopped run instead)\n");
    EXPECT_EQ(read_file(dir.path() + "/grain_0.dat"), block_0 + block_0);
    const run_result quiet = run_headless_in(PROGRAM, dir.path(), with(args, {"-q"}));
    EXPECT_EQ(quiet.err, "");
}

// A kill can leave a CSV with part of a frame's rows or a row cut short;
// the resumed run writes that frame again whole.
TEST(Resume, RewritesAFrameWhoseRowsWereCutShort) {
    scratch_directory root;
    const std::string whole = uninterrupted_run(root.path());
    const std::string cut = root.path() + "/cut";
    ASSERT_EQ(std::system(("cp -r '" + whole + "' '" + cut + "'").c_str()), 0);
    for (const char* name : {"/s.csv", "/g.csv", "/b.csv"}) {
        const std::string text = read_file(whole + name);
        // Into the middle of the rows of the frame before the last.
        std::size_t at = text.size() * 3 / 4;
        write_file(cut + name, text.substr(0, at));
        ASSERT_NE(text.substr(0, at).back(), '\n');
    }
    const run_result r = run_headless_in(PROGRAM, cut, with(all_outputs(), {"--resume", "frames.txt"}));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_outputs(whole, cut, "resumed after cut CSVs");
}

TEST(Resume, ACsvOfOtherContentIsAnErrorAndIsLeftAsItWas) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 2));
    write_file(dir.path() + "/s.csv", "my notes\n");
    const run_result r = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "--stats", "s.csv", "--resume", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: cannot continue 's.csv': it does not begin with the header this run writes\n");
    EXPECT_EQ(read_file(dir.path() + "/s.csv"), "my notes\n");
}

// The files a resumed run looks at first are never waited on: a FIFO
// where the snapshot file should be is the same error as without --resume.
TEST(Resume, AFifoForASnapshotFileDoesNotHoldTheRun) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 1));
    ASSERT_EQ(mkfifo((dir.path() + "/grain_0.dat").c_str(), 0644), 0);
    background_run run(dir.path(), {GRID_ARG, "--resume", "frames.txt"});
    EXPECT_EQ(run.wait(10), 1);
    EXPECT_EQ(run.err(), "grainview: cannot open 'grain_0.dat': not a regular file (a FIFO)\n");
}

// ---- --follow --------------------------------------------------------------

// Frames are read as they arrive, a frame cut short is waited for, and
// the run ends when the file has not grown for the timeout.
TEST(Follow, ReadsFramesAsTheyArriveAndEndsAfterTheTimeout) {
    scratch_directory dir;
    const std::string half = grain_frame(2).substr(0, 1000);
    write_file(dir.path() + "/frames.txt", frames(0, 2) + half);
    background_run run(dir.path(), with({GRID_ARG, "--stats", "s.csv", "--follow", "--follow-timeout", "1.5",
                                         "frames.txt"},
                                        PROGRESS_EACH_FRAME));
    ASSERT_TRUE(wait_until([&] { return has_processed(run, 2); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(run.running()) << "a frame cut short is waited for: " << run.err();
    append_file(dir.path() + "/frames.txt", grain_frame(2).substr(half.size()));
    ASSERT_TRUE(wait_until([&] { return has_processed(run, 3); }));
    append_file(dir.path() + "/frames.txt", grain_frame(3));
    ASSERT_TRUE(wait_until([&] { return has_processed(run, 4); }));
    const auto idle_from = std::chrono::steady_clock::now();
    EXPECT_EQ(run.wait(10), 0) << run.err();
    const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
    EXPECT_GT(idle, 1.0);
    EXPECT_LT(idle, 5.0);
    EXPECT_EQ(run.out(), "time 0.000000\ntime 60.000000\n");
    EXPECT_EQ(without_progress(run.err()),
              "grainview: warning: checkpoints 100, 200, 300 were not reached; the last frame is at time 60\n");
    EXPECT_EQ(lines_of(dir.path() + "/s.csv"), 5u);
}

// The byte that ends the data ends a followed file at once.
TEST(Follow, EndsAtTheByteThatEndsTheData) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 1) + "\x1a");
    background_run run(dir.path(), {GRID_ARG, "-q", "--follow", "frames.txt"});
    EXPECT_EQ(run.wait(5), 0) << run.err();
}

// Without --follow a frame cut short stays an error; in a run of several
// files the message numbers the frame in its file and in the run.
TEST(Follow, WithoutItAFrameCutShortIsAnErrorNamingTheFrameTwice) {
    scratch_directory dir;
    write_file(dir.path() + "/a.txt", frames(0, 2));
    write_file(dir.path() + "/b.txt", frames(2, 4) + "100\n1 3 0.5\n");
    const run_result one = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "-q", "b.txt"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "grainview: b.txt:245:1: frame 3 is incomplete: the data end after point 1 of 120\n");
    const run_result two = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "-q", "a.txt", "b.txt"});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err,
              "grainview: b.txt:245:1: frame 3 of 'b.txt' (frame 5 of the run) is incomplete: the data end after "
              "point 1 of 120\n");
}

// ---- stop signals end every wait --------------------------------------------

// A run waiting for a pipe's next frame stops at the first signal, with
// the count of the frames it processed.
TEST(StopSignal, EndsTheWaitForAPipeAtOnce) {
    scratch_directory dir;
    const std::string fifo = dir.path() + "/frames.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    background_run run(dir.path(), with({GRID_ARG, "--stats", "s.csv", "frames.fifo"}, PROGRESS_EACH_FRAME));
    const int feed = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const std::string text = frames(0, 2) + grain_frame(2).substr(0, 500);
    ASSERT_EQ(::write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(wait_until([&] { return has_processed(run, 2); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(3), 128 + SIGTERM);
    ::close(feed);
    EXPECT_EQ(without_progress(run.err()), "grainview: stopped by SIGTERM after frame 2\n");
    EXPECT_EQ(lines_of(dir.path() + "/s.csv"), 3u);
}

// ---- progress ----------------------------------------------------------------

// Compressed input counts decompressed bytes: no total, no percentage.
TEST(Progress, OnCompressedInputGivesNoTotal) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt.gz", gzip(frames(0, TIMES.size())));
    const run_result r =
        run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "--progress", "0.000001", "--stats", "s.csv", "frames.txt.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("grainview: frame 1, time 0, "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" of "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
}

// ---- warnings and notes --------------------------------------------------------

TEST(Warnings, FrameTimesThatDoNotIncreaseAreWarnedOfOnce) {
    scratch_directory dir;
    // A restarted simulation's second file begins before the first ended.
    write_file(dir.path() + "/a.txt", frames(0, 3));
    write_file(dir.path() + "/b.txt", frames(1, 3) + frames(0, 1));
    const run_result r = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "--checkpoints=0", "a.txt", "b.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "grainview: warning: frame times do not increase: frame 1 of 'b.txt' (frame 4 of the run) is at time "
              "10, after time 20 of frame 3 of the run\n");
    const run_result quiet = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "-q", "--checkpoints=0", "a.txt", "b.txt"});
    EXPECT_EQ(quiet.err, "");
}

// ---- the grid --------------------------------------------------------------

struct grid_case {
    const char* name;
    std::string grid;
    std::string err;
};

class WrongGrid : public ::testing::TestWithParam<grid_case> {};

// Frames of 6 x 5 x 4 points, one a line, read with another grid: the
// message says how many points the file's frames hold, and no snapshot
// is written from a frame read with the wrong grid.
TEST_P(WrongGrid, IsNamedWithTheFilesPointCountBeforeAnythingIsWritten) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 3));
    const run_result r = run_headless_in(PROGRAM, dir.path(), {"--grid", GetParam().grid, "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: " + GetParam().err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir.path() + "/grain_0.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Grids, WrongGrid,
    ::testing::Values(
        // Larger: the next frame's time (10) is read as a point's count,
        // and the frame goes wrong further on, or takes in the next one.
        grid_case{"the_default", "64",
                  "frames.txt:243:1: frame 1, point (0, 3, 44): entry count 20 is above the limit of 14 (--max-entries 20 allows it) (the file's "
                  "frames hold 120 points: is --grid right?)"},
        grid_case{"one_more_row", "6,6,4",
                  "frames.txt:150:17: frame 1: read with the grid's 144 points, it ends inside the frame after it (the "
                  "file's frames hold 120 points: is --grid right?)"},
        // Smaller: the frame would end inside the file's frame.
        grid_case{"one_less_column", "6,5,3",
                  "frames.txt:92:1: frame 1: the grid's 90 points end on the line before, and this line is not a frame "
                  "time (the file's frames hold 120 points: is --grid right?)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of one frame and another grid ends inside the grid's frame.
TEST(WrongGrid, OfAOneFrameFileIsNamedAtTheEndOfTheData) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 1));
    const run_result r = run_headless_in(PROGRAM, dir.path(), {"--grid", "6,5,5", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "grainview: frames.txt:122:1: frame 1 is incomplete: the data end after point 120 of 150 (the file's "
              "frames hold 120 points: is --grid right?)\n");
}

// A frame cut short later in the file is no question of the grid.
TEST(WrongGrid, IsNotSuggestedForALaterFrameCutShort) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 2) + grain_frame(2).substr(0, 300));
    const run_result r = run_headless_in(PROGRAM, dir.path(), {GRID_ARG, "-q", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("--grid"), std::string::npos) << r.err;
}

// Without a display the run says so, unless it is quiet.
TEST(Warnings, TheNoDisplayNoteIsSilencedByQuiet) {
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", frames(0, 1));
    const std::vector<std::pair<std::string, std::string>> no_display = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    background_run loud(dir.path(), {GRID_ARG, "--checkpoints=0", "frames.txt"}, no_display, false);
    EXPECT_EQ(loud.wait(), 0);
    EXPECT_EQ(loud.err(), "grainview: no display: running without a window\n");
    background_run quiet(dir.path(), {GRID_ARG, "-q", "--checkpoints=0", "frames.txt"}, no_display, false);
    EXPECT_EQ(quiet.wait(), 0);
    EXPECT_EQ(quiet.err(), "");
}

}  // namespace
