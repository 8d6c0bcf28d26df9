// The command line: options, operands and the usage errors.
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// What one parse gives back: the returned outcome beside the three objects the parser fills
// through its arguments. The outcome has no initial value, so parse() must assign it before a test
// reads it.
struct parsed {
    parse_outcome outcome;
    run_options options;
    std::string out, error;
};

// Builds an argument list like the one main() receives and runs the parser on it. The arguments
// are taken by value because the parser is handed writable pointers into the strings, and those
// strings must stay alive until the call returns.
parsed parse(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken: inserting at the front moves the
    // strings and would leave earlier pointers dangling. It also counts in argc, so an empty list
    // is parsed with argc 1.
    args.insert(args.begin(), "grainview");
    std::vector<char*> argv;
    // Iterating by reference matters here, since a pointer into a loop copy would dangle after
    // each step.
    for (std::string& a : args) argv.push_back(a.data());
    parsed p;
    p.outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), p.options, p.out, p.error);
    return p;
}

// Covers the form with the value in the next argument; --headless takes none, so --png right after
// it is still read as an option.
TEST(CommandLine, OptionsAndFrameFile) {
    const parsed p = parse({"--headless", "--png", "pics", "--threads", "3", "--stats", "s.csv", "--plot", "p.svg",
                            "--boundary-below", "0.75", "frames.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_TRUE(p.options.headless);
    EXPECT_EQ(p.options.png_dir, "pics");
    EXPECT_EQ(p.options.threads, 3);
    EXPECT_EQ(p.options.stats_csv, "s.csv");
    EXPECT_EQ(p.options.plot_file, "p.svg");
    // 0.75 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(p.options.boundary_below, 0.75);
    EXPECT_TRUE(p.options.have_frame_file);
    EXPECT_EQ(p.options.frame_files, std::vector<std::string>{"frames.txt"});
}

// Mixes --name=value, --name value and short options with operands before, between and after them.
// The lone "-" counts as an operand, and the operands keep the order in which they were given.
TEST(CommandLine, ValuesAfterAnEqualsSignAndOperandsAnywhere) {
    const parsed p = parse({"a.txt", "--threads=4", "-o", "out", "--grid=12,8,5", "-", "--checkpoints", "0,12.5,1e2",
                            "--tolerance=0.25", "-q", "--progress", "30", "b.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_EQ(p.options.threads, 4);
    EXPECT_EQ(p.options.output_dir, "out");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(p.options.grid, (grid_size{12, 8, 5}));
    ASSERT_EQ(p.options.checkpoints.size(), 3u);
    EXPECT_EQ(p.options.checkpoints[1].time, 12.5);
    // A checkpoint keeps its text as typed beside the parsed number: "1e2" has the time 100 but
    // still the name "1e2".
    EXPECT_EQ(p.options.checkpoints[1].name, "12.5");
    EXPECT_EQ(p.options.checkpoints[2].time, 100.0);
    EXPECT_EQ(p.options.checkpoints[2].name, "1e2");
    EXPECT_EQ(p.options.tolerance, 0.25);
    EXPECT_TRUE(p.options.quiet);
    EXPECT_EQ(p.options.progress_seconds, 30.0);
    EXPECT_EQ(p.options.frame_files, (std::vector<std::string>{"a.txt", "-", "b.txt"}));
}

TEST(CommandLine, DefaultsAreTheProgramsSchedule) {
    const parsed p = parse({"f.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    // Ties the parsed default to the constant; the later check against 64, 64, 64 pins the
    // constant's own value, so changing either one shows up here.
    EXPECT_EQ(p.options.grid, DEFAULT_GRID);
    std::vector<std::string> names;
    for (const checkpoint_entry& c : p.options.checkpoints) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"0", "60", "100", "200", "300"}));
    EXPECT_EQ(p.options.tolerance, 1.0);
    EXPECT_EQ(p.options.grid, (grid_size{64, 64, 64}));
    // A single number stands for all three sizes, so 32 gives a 32 by 32 by 32 grid.
    const parsed cube = parse({"--grid", "32", "f.txt"});
    EXPECT_EQ(cube.options.grid, (grid_size{32, 32, 32}));
}

TEST(CommandLine, UnitsTablesAndTheFitStart) {
    const parsed plain = parse({"f.txt"});
    EXPECT_EQ(plain.options.spacing, 1.0);
    EXPECT_EQ(plain.options.time_scale, 1.0);
    // The flag is needed because the values cannot tell: 1 is both the default and a value the
    // user may give.
    EXPECT_FALSE(plain.options.units_given);
    // NaN stands for a fit start that was not given. It compares unequal even to itself, so the
    // check needs isnan rather than EXPECT_EQ.
    EXPECT_TRUE(std::isnan(plain.options.fit_from));
    EXPECT_EQ(plain.options.lifetimes_csv, "");
    EXPECT_EQ(plain.options.boundaries_csv, "");
    // The -2.5 after --fit-from must be taken as its value although it begins with a dash.
    const parsed p = parse({"--spacing", "0.5", "--time-scale=1e-3", "--fit-from", "-2.5", "--lifetimes", "l.csv",
                            "--boundaries=b.csv", "f.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_EQ(p.options.spacing, 0.5);
    EXPECT_EQ(p.options.time_scale, 1e-3);
    EXPECT_TRUE(p.options.units_given);
    EXPECT_EQ(p.options.fit_from, -2.5);
    EXPECT_EQ(p.options.lifetimes_csv, "l.csv");
    EXPECT_EQ(p.options.boundaries_csv, "b.csv");
    // Either option alone says the units were given, even at 1.
    EXPECT_TRUE(parse({"--time-scale", "1", "f.txt"}).options.units_given);
}

TEST(CommandLine, NoFrameFileMeansThePrompt) {
    const parsed p = parse({});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_FALSE(p.options.have_frame_file);
    EXPECT_FALSE(p.options.headless);
    // 0 means that no thread count was asked for; the option itself accepts only 1 to 256, so the
    // two cannot be confused.
    EXPECT_EQ(p.options.threads, 0);
}

// The "--" itself is dropped, and what follows is a file name even when it is spelt like an
// option.
TEST(CommandLine, DashDashEndsTheOptions) {
    const parsed p = parse({"--", "--headless"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_FALSE(p.options.headless);
    EXPECT_EQ(p.options.frame_files, std::vector<std::string>{"--headless"});
}

TEST(CommandLine, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        const parsed p = parse({flag});
        EXPECT_EQ(p.outcome, parse_outcome::exit_ok);
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the rest of the help text free to change.
        EXPECT_EQ(p.out.rfind("usage: grainview", 0), 0u);
    }
    const parsed v = parse({"--version"});
    EXPECT_EQ(v.outcome, parse_outcome::exit_ok);
    EXPECT_EQ(v.out, "grainview 0.1.0\n");
}

// The arguments leave out the program name, which parse() adds, and the error is the whole
// expected message, compared exactly.
struct usage_case {
    std::vector<std::string> args;
    const char* error;
};

class UsageErrors : public ::testing::TestWithParam<usage_case> {};

TEST_P(UsageErrors, AreReported) {
    const parsed p = parse(GetParam().args);
    EXPECT_EQ(p.outcome, parse_outcome::usage_error);
    EXPECT_EQ(p.error, GetParam().error);
}

// No row needs a frame file, since a missing one is no error. The slice index is checked against
// the final grid, whatever the order of the options: j=4 comes before --grid 12,4,5, yet fails
// because j must be below 4, though the default 64 would allow it. The grid 2000,2000,2000 has
// 8000000000 points, above the limit of 2147483647, and a single size too large for 32 bits gets
// the same message rather than one about a malformed number.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    ::testing::Values(
        usage_case{{"--colour"}, "unrecognized option '--colour'"},
        usage_case{{"--colour=red"}, "unrecognized option '--colour'"}, usage_case{{"-x"}, "invalid option '-x'"},
        usage_case{{"--png"}, "option '--png' requires a value"}, usage_case{{"-o"}, "option '-o' requires a value"},
        usage_case{{"--png", ""}, "option '--png' needs a directory"},
        usage_case{{"--threads", "0"}, "option '--threads' needs an integer from 1 to 256, not '0'"},
        usage_case{{"--threads", "2x"}, "option '--threads' needs an integer from 1 to 256, not '2x'"},
        usage_case{{"--threads=257"}, "option '--threads' needs an integer from 1 to 256, not '257'"},
        usage_case{{"--boundary-below", "high"}, "option '--boundary-below' needs a number, not 'high'"},
        usage_case{{"--grid", "0"}, "option '--grid' needs positive integer sizes, not '0'"},
        usage_case{{"--grid", "-4"}, "option '--grid' needs positive integer sizes, not '-4'"},
        usage_case{{"--grid", "2.5"}, "option '--grid' needs positive integer sizes, not '2.5'"},
        usage_case{{"--grid", "4,4"}, "option '--grid' needs N or NX,NY,NZ, not '4,4'"},
        usage_case{{"--grid", "4,,4"}, "option '--grid' needs positive integer sizes, not '4,,4'"},
        usage_case{{"--grid", "2000,2000,2000"}, "grid '2000,2000,2000' has too many points (at most 2147483647)"},
        usage_case{{"--grid", "99999999999"}, "grid '99999999999' has too many points (at most 2147483647)"},
        usage_case{{"--checkpoints", ""}, "option '--checkpoints' needs at least one time"},
        usage_case{{"--checkpoints", "0,100,60"}, "checkpoints must increase: '60' follows '100'"},
        usage_case{{"--checkpoints", "0,60,60"}, "checkpoints must increase: '60' follows '60'"},
        usage_case{{"--checkpoints", "0,,60"}, "option '--checkpoints' needs numbers separated by commas, not '0,,60'"},
        usage_case{{"--checkpoints", "0,inf"}, "option '--checkpoints' needs numbers separated by commas, not '0,inf'"},
        usage_case{{"--tolerance", "-1"}, "option '--tolerance' needs a number of at least 0, not '-1'"},
        usage_case{{"--tolerance", "wide"}, "option '--tolerance' needs a number of at least 0, not 'wide'"},
        usage_case{{"--progress", "0"}, "option '--progress' needs a number of seconds above 0, not '0'"},
        usage_case{{"--export-frames", "some"}, "option '--export-frames' needs 'checkpoints' or 'all', not 'some'"},
        usage_case{{"--min-volume", "0"}, "option '--min-volume' needs a positive integer, not '0'"},
        usage_case{{"--export-centering", "voxel"}, "option '--export-centering' needs 'point' or 'cell', not 'voxel'"},
        usage_case{{"--slice", "x=1"}, "option '--slice' needs AXIS=INDEX with AXIS i, j or k, such as k=10, not 'x=1'"},
        usage_case{{"--slice", "k"}, "option '--slice' needs AXIS=INDEX with AXIS i, j or k, such as k=10, not 'k'"},
        usage_case{{"--slice", "k=-1"}, "option '--slice' needs AXIS=INDEX with AXIS i, j or k, such as k=10, not 'k=-1'"},
        usage_case{{"--slice", "k=64"}, "option '--slice' needs an index below 64 for k, not 64"},
        usage_case{{"--slice", "j=4", "--grid", "12,4,5"}, "option '--slice' needs an index below 4 for j, not 4"},
        usage_case{{"--picture-colour", "red"}, "option '--picture-colour' needs 'grey' or 'grains', not 'red'"},
        usage_case{{"--spacing", "-0.5"}, "option '--spacing' needs a number above 0, not '-0.5'"},
        usage_case{{"--spacing", "inf"}, "option '--spacing' needs a number above 0, not 'inf'"},
        usage_case{{"--time-scale", "0"}, "option '--time-scale' needs a number above 0, not '0'"},
        usage_case{{"--fit-from", "nan"}, "option '--fit-from' needs a number, not 'nan'"},
        usage_case{{"--boundaries", ""}, "option '--boundaries' needs a path"},
        usage_case{{""}, "an empty frame file name"}));

TEST(CommandLine, PictureExportAndScheduleOptions) {
    const parsed plain = parse({"f.txt"});
    ASSERT_EQ(plain.outcome, parse_outcome::run);
    EXPECT_FALSE(plain.options.picture.requested);
    EXPECT_FALSE(plain.options.nearest);
    EXPECT_FALSE(plain.options.export_cell_centred);
    // Only the first equals sign separates option from value, so --slice=i=11 passes on "i=11".
    // Index 11 is the last one allowed by the 12 points along i.
    const parsed p = parse({"--grid", "12,8,5", "--slice=i=11", "--picture-colour", "grains", "--picture-label",
                            "--nearest", "--export-centering", "cell", "f.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_TRUE(p.options.picture.requested);
    EXPECT_EQ(p.options.picture.slice_axis, 0);
    EXPECT_EQ(p.options.picture.slice_index, 11);
    EXPECT_EQ(p.options.picture.colour, picture_colour::grains);
    EXPECT_TRUE(p.options.picture.label);
    EXPECT_TRUE(p.options.nearest);
    EXPECT_TRUE(p.options.export_cell_centred);
    // Any picture option alone asks for a requested picture.
    for (const std::vector<std::string>& one :
         {std::vector<std::string>{"--slice", "k=0"}, {"--picture-colour", "grey"}, {"--picture-label"}}) {
        // A copy, because the list is const and the frame file still has to be added.
        std::vector<std::string> args = one;
        args.push_back("f.txt");
        const parsed q = parse(args);
        ASSERT_EQ(q.outcome, parse_outcome::run) << q.error;
        EXPECT_TRUE(q.options.picture.requested) << one[0];
    }
    // A label alone chooses no slice, which -1 marks, as the axis i is already 0.
    EXPECT_EQ(parse({"--picture-label", "f.txt"}).options.picture.slice_axis, -1);
}

}  // namespace
