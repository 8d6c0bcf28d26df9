// Demo frame generator: the frames it writes must read back as well-formed
// frames with the promised structure, and must depend only on the options.
#include "tools/frame_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Reads generated frame text with a parser kept in this file and compares the result with what the
// generator was asked for. check_frame walks one frame from an offset, using split_blanks,
// parse_positive_id and parse_real, and gathers its totals in a frame_check. The tests assert on
// the problem string before using the totals, because these are partial when reading stopped
// early. Other tests compare whole texts byte for byte, call the argument parser directly, or run
// the built program through the shell and look at its exit status, output file and error text.
constexpr long GRID_POINTS_PER_FRAME = 64L * 64 * 64;

// What an independent reading of one frame found.
struct frame_check {
    std::string problem;  // empty when the frame is well formed
    double time = 0.0;
    long points = 0;
    long entries = 0;
    long single_entry_points = 0;
    // Starts above 1.0, the highest square sum a point can have when its positive values add up to
    // 1, so the first such point replaces it. An even two-way split gives 0.25 + 0.25 = 0.5.
    double least_square_sum = 2.0;
    double largest_sum_error = 0.0;
    std::set<long> ids;
    std::size_t end = 0;  // offset just past the frame
};

// Accepts a token only if strtod consumes all of it. The copy supplies the terminating null that a
// view into a longer text lacks. errno is cleared first because strtod sets it on a range error
// but never resets it, and isfinite turns away "nan" and "inf", which strtod reads without
// complaint.
bool parse_real(std::string_view token, double& value) {
    const std::string copy(token);
    char* end = nullptr;
    errno = 0;
    value = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && errno == 0 && std::isfinite(value);
}

bool parse_positive_id(std::string_view token, long& value) {
    // Ten digits are enough for 2147483647, and the cap keeps the running value at or below
    // 9999999999, which fits a 64-bit long. The range test at the end then rejects 0 and anything
    // too large for a 32-bit signed integer.
    if (token.empty() || token.size() > 10) return false;
    value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 2147483647L;
}

// Splits a line on single blanks; false on leading, trailing or double blanks.
bool split_blanks(std::string_view line, std::vector<std::string_view>& tokens) {
    // The tokens are views into the caller's line, so they last only as long as the text behind
    // it.
    tokens.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', start);
        // For the last token blank is npos, and the huge count that results is clamped by substr
        // to the rest of the line. After a trailing blank start equals the line length, so the
        // token is empty and the line is refused; an empty line fails the same way.
        const std::string_view token = line.substr(start, blank - start);
        if (token.empty()) return false;
        tokens.push_back(token);
        if (blank == std::string_view::npos) return true;
        start = blank + 1;
    }
}

// Reads one frame from `text` at `offset`, line by line, with the given line end.
frame_check check_frame(std::string_view text, std::size_t offset, bool crlf) {
    frame_check result;
    const std::string_view line_end = crlf ? "\r\n" : "\n";
    std::size_t pos = offset;
    // Takes the text up to the next line end and moves pos past it. A last line without its line
    // end counts as missing. A stray CR, LF or tab within the line also fails, so CRLF text does
    // not pass when read with crlf false.
    auto next_line = [&](std::string_view& line) {
        const std::size_t end = text.find(line_end, pos);
        if (end == std::string_view::npos) return false;
        line = text.substr(pos, end - pos);
        pos = end + line_end.size();
        return line.find_first_of("\r\n\t") == std::string_view::npos;
    };
    std::string_view line;
    std::vector<std::string_view> tokens;
    if (!next_line(line) || !split_blanks(line, tokens) || tokens.size() != 1 || !parse_real(tokens[0], result.time)) {
        result.problem = "bad time line";
        return result;
    }
    for (long point = 0; point < GRID_POINTS_PER_FRAME; ++point) {
        const std::string problem_at = "point " + std::to_string(point) + ": ";
        if (!next_line(line) || !split_blanks(line, tokens)) {
            result.problem = problem_at + "bad line";
            return result;
        }
        // A first token longer than one character becomes -1, and a single character that is no
        // digit lands outside 1 to 3. The range is tested before count is used to size the line: a
        // count of 2 needs 1 + 2 * 2 = 5 tokens.
        const int count = tokens[0].size() == 1 ? tokens[0][0] - '0' : -1;
        if (count < 1 || count > 3 || tokens.size() != 1 + 2 * static_cast<std::size_t>(count)) {
            result.problem = problem_at + "bad count or token number";
            return result;
        }
        double sum = 0.0, square_sum = 0.0;
        for (int e = 0; e < count; ++e) {
            long id = 0;
            double value = 0.0;
            // Entries follow the count as id and value pairs, so entry 1 uses tokens 3 and 4. A
            // value of exactly 0 is refused, while 1.0 is allowed.
            if (!parse_positive_id(tokens[1 + 2 * e], id) || !parse_real(tokens[2 + 2 * e], value) ||
                !(value > 0.0 && value <= 1.0)) {
                result.problem = problem_at + "bad entry";
                return result;
            }
            result.ids.insert(id);
            sum += value;
            square_sum += value * value;
        }
        // The sum of a point is only recorded here, not judged; the caller decides how large an
        // error is acceptable.
        result.largest_sum_error = std::max(result.largest_sum_error, std::fabs(sum - 1.0));
        result.least_square_sum = std::min(result.least_square_sum, square_sum);
        result.entries += count;
        if (count == 1) ++result.single_entry_points;
        ++result.points;
    }
    // Set only after a complete frame, so end stays 0 whenever problem is filled in.
    result.end = pos;
    return result;
}

generator_options options_with_seed(std::uint64_t seed) {
    generator_options options;
    options.seed = seed;
    return options;
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string temp_path(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/gv_tools_test_" + name + "_" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed());
}

TEST(FrameGenerator, FrameReadsBackAsOneWellFormedFrame) {
    const std::string text = generated_frame_text(generator_options{}, 0.0);
    const frame_check frame = check_frame(text, 0, false);
    ASSERT_EQ(frame.problem, "");
    EXPECT_EQ(frame.time, 0.0);
    EXPECT_EQ(frame.points, GRID_POINTS_PER_FRAME);
    EXPECT_EQ(frame.end, text.size()) << "text after the last point";
    EXPECT_LE(frame.largest_sum_error, 1e-6);
    // Grain interiors hold one entry; boundaries share the point, down to
    // about 1/2 on a face and 1/3 where three grains meet.
    EXPECT_GT(frame.single_entry_points, 0);
    EXPECT_LT(frame.single_entry_points, frame.points);
    // An even split between two grains gives 0.5 and passes, as does 60/40 with 0.52; a smallest
    // value from 70/30 would give 0.58 and fail.
    EXPECT_LT(frame.least_square_sum, 0.55);
    // Realistic size: a demo run of 31 frames is a few hundred megabytes.
    EXPECT_GT(text.size(), 8'000'000u);
    // With 262144 points, the two limits allow roughly 31 to 50 bytes per point, or about 250 to
    // 400 megabytes for 31 frames.
    EXPECT_LT(text.size(), 13'000'000u);
}

TEST(FrameGenerator, SameOptionsSameBytesOtherSeedOtherBytes) {
    const std::string first = generated_frame_text(options_with_seed(3), 60.0);
    EXPECT_EQ(first, generated_frame_text(options_with_seed(3), 60.0));
    EXPECT_NE(first, generated_frame_text(options_with_seed(4), 60.0));
}

TEST(FrameGenerator, FileOutputIsTheFramesInOrder) {
    generator_options options = options_with_seed(9);
    options.times = {0.0, 60.0};
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(write_frames(options, file));
    // The stream was just written, so it must be repositioned before it can be read.
    std::rewind(file);
    std::string written;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) written.append(chunk, n);
    std::fclose(file);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text.
    EXPECT_TRUE(written == generated_frame_text(options, 0.0) + generated_frame_text(options, 60.0));
}

TEST(FrameGenerator, GrainsVanishAndNoneAppearAsTimeGrows) {
    const generator_options options;
    // The temporary text lives until the end of this statement, and frame_check keeps no views
    // into it.
    const frame_check early = check_frame(generated_frame_text(options, 0.0), 0, false);
    const frame_check late = check_frame(generated_frame_text(options, 300.0), 0, false);
    ASSERT_EQ(early.problem, "");
    ASSERT_EQ(late.problem, "");
    // More than half of the ids must be gone: with 400 early, at most 199 may remain.
    EXPECT_LT(late.ids.size() * 2, early.ids.size()) << "too little coarsening";
    for (long id : late.ids) EXPECT_TRUE(early.ids.count(id)) << "grain " << id << " appeared";
    // Fewer boundaries, so more single-entry points.
    EXPECT_GT(late.single_entry_points, early.single_entry_points);
}

TEST(FrameGenerator, CrlfChangesOnlyTheLineEnds) {
    generator_options options;
    const std::string lf = generated_frame_text(options, 100.0);
    options.crlf = true;
    const std::string crlf = generated_frame_text(options, 100.0);
    std::string stripped;
    for (std::size_t i = 0; i < crlf.size(); ++i) {
        if (crlf[i] == '\r') {
            // Pairing is checked in both directions before the CRs are dropped. Otherwise a CR in
            // the middle of a line would vanish in the stripping and the texts would still compare
            // equal.
            ASSERT_TRUE(i + 1 < crlf.size() && crlf[i + 1] == '\n') << "lone CR at " << i;
            continue;
        }
        if (crlf[i] == '\n') {
            ASSERT_TRUE(i > 0 && crlf[i - 1] == '\r') << "bare LF at " << i;
        }
        stripped += crlf[i];
    }
    EXPECT_TRUE(stripped == lf);
    EXPECT_EQ(check_frame(crlf, 0, true).problem, "");
}

TEST(FrameGenerator, DefaultTimesHitEveryCheckpointExactly) {
    const std::vector<double> times = frame_times(generator_options{});
    ASSERT_EQ(times.size(), 31u);
    // Exact comparison works because multiples of 10 up to 300 are whole numbers that a double
    // holds exactly.
    for (std::size_t f = 0; f < times.size(); ++f) EXPECT_EQ(times[f], 10.0 * f);
}

TEST(FrameGenerator, TimeLineReadsBackAsTheExactTime) {
    // 59.6 and 0.001 have no exact binary form, so they only read back equal if enough digits are
    // written; -3.5 covers the sign.
    for (double time : {59.6, 0.001, -3.5}) {
        const std::string text = generated_frame_text(generator_options{}, time);
        double read_back = 0.0;
        ASSERT_TRUE(parse_real(text.substr(0, text.find('\n')), read_back)) << time;
        EXPECT_EQ(read_back, time);
    }
}

struct args_case {
    // These are bare pointers, so strings built at run time, such as the grain limits below, must
    // outlive the list of cases.
    std::vector<const char*> args;
    bool accepted;
};

TEST(GenFramesArgs, AcceptsTheDocumentedOptionsAndRejectsTheRest) {
    const std::string max_grains = std::to_string(GEN_MAX_GRAINS);
    const std::string too_many_grains = std::to_string(GEN_MAX_GRAINS + 1);
    const std::vector<args_case> cases = {
        {{}, true},
        {{"--seed", "18446744073709551615"}, true},
        {{"--frames", "10", "--grains", "50", "--time-start", "5", "--time-step", "2.5"}, true},
        {{"--times", "0,60,100.5", "--crlf", "-o", "out.txt"}, true},
        {{"-h"}, true},
        {{"--help"}, true},
        {{"--seed"}, false},
        {{"--seed", "-1"}, false},
        {{"--seed", "12x"}, false},
        {{"--frames", "0"}, false},
        {{"--grains", "0"}, false},
        {{"--grains", max_grains.c_str()}, true},
        {{"--grains", too_many_grains.c_str()}, false},
        {{"--time-step", "nan"}, false},
        {{"--time-start", "inf"}, false},
        {{"--times", ""}, false},
        {{"--times", "0,,60"}, false},
        {{"--times", "0,60,"}, false},
        {{"-o", ""}, false},
        {{"--bogus"}, false},
        {{"frames.txt"}, false},
    };
    for (const args_case& c : cases) {
        std::vector<const char*> argv = {"gen_frames"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A new command for each case keeps settings from an earlier one from leaking in.
        generator_command command;
        std::string error;
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        const bool accepted = parse_generator_args(static_cast<int>(argv.size()), argv.data(), command, error);
        EXPECT_EQ(accepted, c.accepted) << shown;
        if (!accepted) {
            EXPECT_FALSE(error.empty()) << shown;
        }
    }
}

TEST(GenFramesArgs, ValuesLandInTheOptions) {
    const char* argv[] = {"gen_frames", "--seed",     "42",     "--grains", "77",
                          "--times",    "0,59.5,1e2", "--crlf", "-o",       "f.txt"};
    generator_command command;
    std::string error;
    ASSERT_TRUE(parse_generator_args(std::size(argv), argv, command, error)) << error;
    EXPECT_EQ(command.options.seed, 42u);
    EXPECT_EQ(command.options.grains, 77);
    // Shows that a list item may use an exponent: 1e2 arrives as 100.
    EXPECT_EQ(command.options.times, (std::vector<double>{0.0, 59.5, 100.0}));
    EXPECT_TRUE(command.options.crlf);
    EXPECT_EQ(command.output_path, "f.txt");
    EXPECT_FALSE(command.show_help);

    const char* steps[] = {"gen_frames", "--frames", "3", "--time-start", "5", "--time-step", "2.5"};
    generator_command stepped;
    ASSERT_TRUE(parse_generator_args(std::size(steps), steps, stepped, error)) << error;
    // Frame f lies at 5 + 2.5 * f, which gives 5, 7.5 and 10 for three frames.
    EXPECT_EQ(frame_times(stepped.options), (std::vector<double>{5.0, 7.5, 10.0}));
}

int run_gen_frames(const std::string& args, const std::string& err_path) {
    // The shell splits args, so callers can add redirections of their own. Each run truncates the
    // error file, which leaves only the latest run's messages in it.
    const std::string command = std::string(GEN_FRAMES_PATH) + " " + args + " 2>" + err_path;
    const int status = std::system(command.c_str());
    // A program ended by a signal has no exit status and is reported as -1, which matches none of
    // the expected values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GenFramesProgram, WritesTheLibraryFramesToTheNamedFile) {
    const std::string out = temp_path("out"), err = temp_path("err");
    ASSERT_EQ(run_gen_frames("--seed 5 --grains 120 --times 0,200 -o " + out, err), 0);
    generator_options options = options_with_seed(5);
    options.grains = 120;
    EXPECT_TRUE(read_file(out) == generated_frame_text(options, 0.0) + generated_frame_text(options, 200.0));
    EXPECT_EQ(read_file(err), "");
    std::remove(out.c_str());
    std::remove(err.c_str());
}

TEST(GenFramesProgram, ExitStatusesAndMessages) {
    const std::string err = temp_path("err");
    EXPECT_EQ(run_gen_frames("--frames x", err), 2);
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(read_file(err).rfind("gen_frames: ", 0), 0u);
    EXPECT_NE(read_file(err).find("usage: gen_frames"), std::string::npos);

    EXPECT_EQ(run_gen_frames("--help >/dev/null", err), 0);
    EXPECT_EQ(read_file(err), "");

    EXPECT_EQ(run_gen_frames("--frames 1 -o /nonexistent-dir/frames.txt", err), 1);
    std::string message = read_file(err);
    EXPECT_EQ(message.rfind("gen_frames: ", 0), 0u) << message;
    // Exactly one newline means a one-line message, without the usage text that a bad argument
    // brings.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;

    // /dev/full can be opened, but writing to it fails for lack of space, so this exercises a
    // failed write where the previous run failed on the path.
    EXPECT_EQ(run_gen_frames("--frames 1 -o /dev/full", err), 1);
    message = read_file(err);
    EXPECT_EQ(message.rfind("gen_frames: cannot write", 0), 0u) << message;
    std::remove(err.c_str());
}

}  // namespace
