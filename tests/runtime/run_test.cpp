// The whole program, run headless in a scratch directory: the checkpoint
// schedule, the console lines, appending, and every kind of bad input.
#include "support/frame_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace test_support;

namespace {

const std::string PROGRAM = GRAINVIEW_BIN;
// 262144 points at 15 bytes each (13 characters and two blanks) make 3932160; the other 18 bytes
// belong to the block as a whole, 16 of them to its time line, as in "0.000000e+000 \r\n". Tests
// compare file sizes with this number, so a change of the output format or of the default grid has
// to change it too.
constexpr std::size_t BLOCK_SIZE = 3932178;  // a block of non-negative finite values

// Times are passed as text, not as doubles, so that a frame carries the exact spelling a case
// needs, such as "61.000000000000007".
std::string frames_at(const std::vector<std::string>& times) {
    std::string text;
    for (const std::string& t : times) text += empty_frame(t);
    return text;
}

// Relative names in args, and the outputs the program writes under relative names, land in dir.
// With the default input the program finds standard input empty, which matters only to runs that
// ask for the file name.
run_result run_in(const std::string& dir, const std::vector<std::string>& args, const std::string& input = "") {
    return run_headless_in(PROGRAM, dir, args, input);
}

struct schedule_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and has
    // to be unique within the suite.
    const char* name;
    std::vector<std::string> times;
    // checkpoint -> time lines of its file; checkpoints not listed get no file
    std::vector<std::pair<int, std::vector<std::string>>> files;
};

class Schedule : public ::testing::TestWithParam<schedule_case> {};

// Runs one file of frames against the default checkpoints and looks at all five possible snapshot
// files, so a snapshot that should not exist fails the test as surely as a missing one.
TEST_P(Schedule, SnapshotsGoToTheCheckpointsFiles) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at(GetParam().times));
    const run_result r = run_in(dir, {"frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int checkpoint : {0, 60, 100, 200, 300}) {
        const std::string path = dir + "/grain_" + std::to_string(checkpoint) + ".dat";
        std::vector<std::string> expected;
        // A checkpoint that the case does not list leaves expected empty, and empty stands for "no
        // file at all", not for a file without blocks.
        for (auto& [c, lines] : GetParam().files)
            if (c == checkpoint) expected = lines;
        if (expected.empty()) {
            EXPECT_FALSE(file_exists(path)) << path;
        } else {
            EXPECT_EQ(block_times(path), expected) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Run, Schedule,
    ::testing::Values(
        schedule_case{
            "missed_checkpoint_blocks_the_rest", {"0", "50", "70", "100", "200", "300"}, {{0, {"0.000000e+000 "}}}},
        schedule_case{
            "first_match_takes_it", {"0", "59.5", "60.0"}, {{0, {"0.000000e+000 "}}, {60, {"5.950000e+001 "}}}},
        schedule_case{"distance_one_below", {"0", "59.0"}, {{0, {"0.000000e+000 "}}, {60, {"5.900000e+001 "}}}},
        schedule_case{"distance_one_above", {"1.0", "61.0"}, {{0, {"1.000000e+000 "}}, {60, {"6.100000e+001 "}}}},
        schedule_case{"just_too_far_below", {"-1.0", "58.99"}, {{0, {"-1.000000e+000 "}}}},
        schedule_case{"one_step_too_far_above", {"0", "61.000000000000007"}, {{0, {"0.000000e+000 "}}}},
        schedule_case{"negative_time", {"-0.5"}, {{0, {"-5.000000e-001 "}}}},
        schedule_case{"all_five_then_no_more",
                      {"0", "60", "100", "200", "300", "300.5", "400"},
                      {{0, {"0.000000e+000 "}},
                       {60, {"6.000000e+001 "}},
                       {100, {"1.000000e+002 "}},
                       {200, {"2.000000e+002 "}},
                       {300, {"3.000000e+002 "}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is the first word of the line: leading blanks are skipped and what follows the name is
// ignored. The frame at 30 is near no checkpoint and so prints nothing.
TEST(Run, PromptsForTheNameAndPrintsOneTimeLinePerCheckpoint) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0", "30", "59.6"}));
    const run_result r = run_in(dir, {}, "  frames.txt  ignored words\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The prompt ends without a newline, so the first time line follows it on the same line.
    EXPECT_EQ(r.out, "input file name = ? time 0.000000\ntime 59.600000\n");
    // Checkpoints left over are only a warning: the status above is still 0. The time named is
    // that of the last frame read, 59.6.
    EXPECT_EQ(r.err,
              "grainview: warning: checkpoints 100, 200, 300 were not reached; the last frame is at time 59.6\n");
}

TEST(Run, ASecondRunAppendsBehindTheFirst) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0"}));
    ASSERT_EQ(run_in(dir, {"frames.txt"}).status, 0);
    const std::string first = read_file(dir + "/grain_0.dat");
    ASSERT_EQ(first.size(), BLOCK_SIZE);
    // 0.25 is also within 1 of checkpoint 0, so the second run writes to the same file, and its
    // different time tells the two blocks apart.
    write_file(dir + "/frames.txt", frames_at({"0.25"}));
    ASSERT_EQ(run_in(dir, {"frames.txt"}).status, 0);
    const std::string both = read_file(dir + "/grain_0.dat");
    ASSERT_EQ(both.size(), 2 * BLOCK_SIZE);
    // The size alone would not show a first block that was rewritten in place, so its bytes are
    // compared too.
    EXPECT_EQ(both.substr(0, BLOCK_SIZE), first);
    EXPECT_EQ(block_times(dir + "/grain_0.dat"), (std::vector<std::string>{"0.000000e+000 ", "2.500000e-001 "}));
}

TEST(Run, AcceptsLongFrameFileNames) {
    const std::string dir = scratch_dir();
    // The name goes in through the prompt, so this covers the reading of the typed line, not the
    // handling of arguments.
    const std::string name(150, 'f');
    write_file(dir + "/" + name, frames_at({"0"}));
    const run_result r = run_in(dir, {}, name + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(dir + "/grain_0.dat"));
}

// Bad input and failures: one line on stderr, an exit status, and the
// snapshot files written before stay exactly as they were.
struct failure_case {
    const char* name;
    std::string frames;             // written to frames.txt unless empty_input
    std::vector<std::string> args;  // after --headless
    std::string input;              // standard input
    std::string message;            // the whole of stderr
    int status;
    std::vector<int> written;  // checkpoints whose files have one block
};

class Failures : public ::testing::TestWithParam<failure_case> {};

// Compares the whole of stderr, so an additional warning fails a case just as a wrong message
// does. Each listed checkpoint must have exactly one full block, and the others no file, which
// also rules out an empty file left behind by the failing frame.
TEST_P(Failures, AreReportedAndLeaveEarlierSnapshotsIntact) {
    const failure_case& c = GetParam();
    const std::string dir = scratch_dir();
    // Written for each case, also for those that read another path or get no name; an empty string
    // gives an empty file.
    write_file(dir + "/frames.txt", c.frames);
    const run_result r = run_in(dir, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message);
    for (int checkpoint : {0, 60, 100, 200, 300}) {
        const std::string path = dir + "/grain_" + std::to_string(checkpoint) + ".dat";
        const bool expected = std::find(c.written.begin(), c.written.end(), checkpoint) != c.written.end();
        if (expected)
            EXPECT_EQ(read_file(path).size(), BLOCK_SIZE) << path;
        else
            EXPECT_FALSE(file_exists(path)) << path;
    }
}

std::string frame_then(const std::string& first_time, const std::string& second) {
    return empty_frame(first_time) + second;
}

// Only point 0 varies; the remaining points have no entries, so the frame is complete and the
// error can come only from point0. It starts at column 4, behind "60 ": for "1 5 nan" the n stands
// at column 8, as the expected message says.
std::string second_frame_with(const std::string& point0) {
    std::string text = "60 " + point0;
    for (int p = 1; p < DEFAULT_POINTS; ++p) text += " 0";
    return text + "\n";
}

// Status 2 is for a run without a usable command, 1 for a failure while running. In "60 0 0 1 7"
// two points are whole and the third lacks its value, so the message counts 2 points and gives
// column 11, one past the last character. The byte 0x1A ends the data where it stands, at column
// 6, and the zeros behind it are not read. /proc/self/mem can be opened, but reading at its start
// fails because nothing is mapped there, which gives a read error without a faulty disk.
INSTANTIATE_TEST_SUITE_P(
    Run, Failures,
    ::testing::Values(
        failure_case{"no_name_at_the_prompt", "", {}, "", "grainview: no frame file name given\n", 2, {}},
        failure_case{"file_cannot_be_opened",
                     "",
                     {"missing.txt"},
                     "",
                     "grainview: cannot open 'missing.txt': No such file or directory\n",
                     1,
                     {}},
        failure_case{"malformed_token",
                     frame_then("0", second_frame_with("1 5 nan")),
                     {"frames.txt"},
                     "",
                     "grainview: frames.txt:2:8: frame 2, point (0, 0, 0): expected an entry value, found 'n'\n",
                     1,
                     {0}},
        failure_case{"count_above_limit",
                     frame_then("0", second_frame_with("15")),
                     {"frames.txt"},
                     "",
                     "grainview: frames.txt:2:4: frame 2, point (0, 0, 0): entry count 15 is above the limit of 14 (--max-entries 15 allows it)\n",
                     1,
                     {0}},
        failure_case{"data_end_inside_a_frame",
                     frame_then("0", "60 0 0 1 7"),
                     {"frames.txt"},
                     "",
                     "grainview: frames.txt:2:11: frame 2 is incomplete: the data end after point 2 of 262144\n",
                     1,
                     {0}},
        failure_case{"data_end_byte_inside_a_frame",
                     frame_then("0", "60 0 \x1A 0 0"),
                     {"frames.txt"},
                     "",
                     "grainview: frames.txt:2:6: frame 2 is incomplete: the data end after point 1 of 262144\n",
                     1,
                     {0}},
        failure_case{"empty_file", "", {"frames.txt"}, "", "grainview: no frames in 'frames.txt'\n", 1, {}},
        failure_case{"blank_file", " \r\n\t\n", {"frames.txt"}, "", "grainview: no frames in 'frames.txt'\n", 1, {}},
        failure_case{"read_error",
                     "",
                     {"/proc/self/mem"},
                     "",
                     "grainview: /proc/self/mem: read error: Input/output error\n",
                     1,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, UnknownOptionPointsToTheHelp) {
    const run_result r = run_in(scratch_dir(), {"--colour"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "grainview: unrecognized option '--colour'\nTry 'grainview --help' for more information.\n");
}

// A link planted under a snapshot's name is not followed, not even to a
// device that could take the block.
TEST(Run, SnapshotNameThatIsALinkIsAnError) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0"}));
    // The message expected below shows that the run stops at the open: a write that reached
    // /dev/full would fail for lack of space instead.
    ASSERT_EQ(symlink("/dev/full", (dir + "/grain_0.dat").c_str()), 0);
    const run_result r = run_in(dir, {"frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: cannot open 'grain_0.dat': not a regular file (a symbolic link)\n");
}

// The first run is needed so that there is something to preserve: the failed block has to be
// removed by cutting the file back to its earlier length, not by deleting the file.
TEST(Run, APartlyWrittenBlockIsTakenBack) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0"}));
    ASSERT_EQ(run_in(dir, {"frames.txt"}).status, 0);
    const std::string before = read_file(dir + "/grain_0.dat");
    // The second block can only get part of the way into the file.
    run_request request;
    // The helper used elsewhere takes no size limit, so the request is filled in by hand,
    // including --headless and the directory.
    request.args = {"--headless", "frames.txt"};
    request.cwd = dir;
    // One and a half blocks: the file already holds 3932178 bytes and may grow by 1966089 more, so
    // the write fails in the middle of the second block with EFBIG, the "File too large" of the
    // message.
    request.file_size_limit = static_cast<long long>(before.size() + BLOCK_SIZE / 2);
    const run_result r = run_program(PROGRAM, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "grainview: warning: 'grain_0.dat' already holds data: this run appends its blocks (--resume continues "
              "a stopped run instead)\n"
              "grainview: cannot write 'grain_0.dat': File too large\n");
    EXPECT_EQ(read_file(dir + "/grain_0.dat"), before);
}

TEST(Run, UnreadableSnapshotDirectoryIsAnError) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0"}));
    // Here the name is taken by something that is not a file, and the message gives the system's
    // reason.
    ASSERT_EQ(mkdir((dir + "/grain_0.dat").c_str(), 0755), 0);  // a directory in the way
    const run_result r = run_in(dir, {"frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: cannot open 'grain_0.dat': Is a directory\n");
}

}  // namespace

namespace {

// A run that fails leaves the statistics of the run before it as they
// were, and no file of its own.
TEST(RunStats, ARunThatFailsLeavesTheEarlierFileAsItWas) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", empty_frame("0") + empty_frame("5"));
    // No frame comes near checkpoint 1000, so the run writes no snapshots, yet the statistics get
    // a row for both frames.
    ASSERT_EQ(run_in(dir, {"--checkpoints", "1000", "--stats", "stats.csv", "frames.txt"}).status, 0);
    const std::string earlier = read_file(dir + "/stats.csv");
    // Empty frames have no grains, so the means and the deviation have nothing to be taken over
    // and their fields stay empty, while the counts and fractions are still numbers.
    EXPECT_EQ(earlier,
              "frame,time,grains,mean_volume,mean_radius,max_volume,boundary_fraction,mean_sum_sq,"
              "mean_grain_radius,radius_std,mean_neighbours\n"
              "1,0,0,,,0,1,0,,,\n"
              "2,5,0,,,0,1,0,,,\n");
    // Two good frames come before the bad one, and the second is at 7 instead of 5, so statistics
    // written out early would differ from the earlier file and be noticed.
    write_file(dir + "/frames.txt", empty_frame("0") + empty_frame("7") + "10 0 0 x");
    const run_result r = run_in(dir, {"--checkpoints", "1000", "--stats", "stats.csv", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: frames.txt:3:8: frame 3, point (0, 0, 2): expected an entry count, found 'x'\n");
    EXPECT_EQ(read_file(dir + "/stats.csv"), earlier);
    // The same failure without an earlier file: the run must not leave a new one, not even with
    // just the header.
    const std::string fresh = scratch_dir();
    write_file(fresh + "/frames.txt", "0 0 0 x");
    EXPECT_EQ(run_in(fresh, {"--stats", "stats.csv", "frames.txt"}).status, 1);
    EXPECT_FALSE(file_exists(fresh + "/stats.csv"));
}

// Missing parent directories are not created for the statistics file, unlike the directory given
// to --png.
TEST(RunStats, UnwritableStatisticsPathIsAnError) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", empty_frame("0"));
    const run_result r = run_in(dir, {"--stats", "no/such/dir/stats.csv", "frames.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: cannot write 'no/such/dir/stats.csv': No such file or directory\n");
}

}  // namespace

namespace {

TEST(RunPictures, OnePicturePerDrawnCheckpoint) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0", "30", "60"}));
    // Neither pictures nor pictures/new exists yet, so both levels have to be created by the run.
    const run_result r = run_in(dir, {"--png", "pictures/new", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(dir + "/pictures/new/grain_0.png"));
    EXPECT_TRUE(file_exists(dir + "/pictures/new/grain_60.png"));
    EXPECT_FALSE(file_exists(dir + "/pictures/new/grain_100.png"));
}

TEST(RunPictures, DirectoryThatCannotBeCreatedOrWrittenIsAnError) {
    const std::string dir = scratch_dir();
    write_file(dir + "/frames.txt", frames_at({"0"}));
    write_file(dir + "/plain_file", "x");
    // A regular file stands where a parent directory is needed, so sub cannot be created.
    const run_result not_a_dir = run_in(dir, {"--png", "plain_file/sub", "frames.txt"});
    EXPECT_EQ(not_a_dir.status, 1);
    // rfind with position 0 tests whether the text starts with this prefix; the system's reason
    // behind it is left open.
    EXPECT_EQ(not_a_dir.err.rfind("grainview: cannot create directory 'plain_file/sub': ", 0), 0u) << not_a_dir.err;
    // The picture directory is dealt with before the first snapshot is written, so this failure
    // leaves no output.
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));

    // /proc/self exists, so the directory step succeeds and the error comes only when the picture
    // file itself is to be created.
    const run_result unwritable = run_in(dir, {"--png", "/proc/self", "frames.txt"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err.rfind("grainview: ", 0), 0u);
    EXPECT_NE(unwritable.err.find("/proc/self/grain_0.png"), std::string::npos) << unwritable.err;
    EXPECT_EQ(std::count(unwritable.err.begin(), unwritable.err.end(), '\n'), 1);
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));  // the picture comes before the snapshot
}

}  // namespace

namespace {

// A frame that has arrived through a pipe is processed before more data
// comes: the reader waits only for what it needs.
TEST(RunPipe, AFrameIsProcessedAsSoonAsItHasArrived) {
    const std::string dir = scratch_dir();
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) exec_headless_reading(PROGRAM, feed, dir);
    // The parent must not keep the read end. An empty frame is larger than a pipe's usual buffer,
    // so if the child died early, the write below would block for good instead of failing.
    close(feed[0]);
    // The first frame and the first digit of the next one, which tells the
    // reader that the first has ended.
    const std::string first = empty_frame("0") + "6";
    ASSERT_EQ(write(feed[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    bool written = false;
    // Polls for up to 100 times 50 ms, about 5 seconds. Waiting for the full block size keeps a
    // file that is still being written from counting as done.
    for (int wait = 0; wait < 100 && !written; ++wait) {
        usleep(50000);
        written = read_file(dir + "/grain_0.dat").size() == BLOCK_SIZE;
    }
    // EXPECT and not ASSERT, so that after a failure the test still sends the rest, closes the
    // pipe and waits for the child.
    EXPECT_TRUE(written) << "the snapshot of the first frame did not come while the pipe stayed open";
    // The leading 6 has already been sent, so only what follows it is written; the two pieces join
    // to the time 60.
    const std::string rest = empty_frame("60").substr(1);
    ASSERT_EQ(write(feed[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    // Nothing follows the second frame, so the closed pipe is what tells the reader that it has
    // ended. This has to come before waitpid, or parent and child would wait for each other.
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(block_times(dir + "/grain_60.dat"), std::vector<std::string>{"6.000000e+001 "});
}

// --max-entries: a point of 16 entries, i / 32 for id i, is read, summed
// (the squares sum exactly: 1496 / 1024) and given to the grain of its
// largest value, id 16; without the option it is the error that names it.
TEST(Run, MoreEntriesAPointAreReadWhenTheOptionAllowsThem) {
    const std::string dir = scratch_dir();
    std::string frame = "0\n16";
    for (int id = 1; id <= 16; ++id) {
        frame += ' ';
        frame += std::to_string(id);
        frame += ' ';
        // to_string prints six decimals, and a multiple of 1/32 needs at most five, so the text
        // holds the values exactly.
        frame += std::to_string(id / 32.0);
    }
    frame += "\n";
    // The other seven points of the 2 x 2 x 2 grid all belong to grain 99.
    for (int p = 1; p < 8; ++p) frame += "1 99 1\n";
    write_file(dir + "/frames.txt", frame);
    const run_result refused = run_in(dir, {"--grid", "2", "--checkpoints", "0", "frames.txt"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "grainview: frames.txt:2:1: frame 1, point (0, 0, 0): entry count 16 is above the limit of 14 "
              "(--max-entries 16 allows it)\n");
    // The refused run leaves no file, so the next one starts a new snapshot and its block is the
    // first in the file.
    EXPECT_FALSE(file_exists(dir + "/grain_0.dat"));

    const run_result r =
        run_in(dir, {"--grid", "2", "--checkpoints", "0", "--max-entries", "16", "--grains", "g.csv", "frames.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string block = read_file(dir + "/grain_0.dat");
    // The first pair of blanks ends the first value, since the time line has a single blank before
    // its line end. 1496 / 1024 is 1.4609375, printed as 1.460938.
    EXPECT_EQ(block.substr(0, block.find("  ")), "0.000000e+000 \r\n1.460938e+000");
    const std::string grains = read_file(dir + "/g.csv");
    // The leading newline ties the match to the start of a row: frame 1, time 0, then the grain's
    // id and its number of points, 1 for grain 16 and 7 for grain 99.
    EXPECT_NE(grains.find("\n1,0,16,1,"), std::string::npos) << grains;
    EXPECT_NE(grains.find("\n1,0,99,7,"), std::string::npos) << grains;
}

}  // namespace
