// The command line: options, operands and the usage errors.
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct parsed {
    parse_outcome outcome;
    run_options options;
    std::string out, error;
};

parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "grainview");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    parsed p;
    p.outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), p.options, p.out, p.error);
    return p;
}

TEST(CommandLine, OptionsAndFrameFile) {
    const parsed p = parse({"--headless", "--png", "pics", "--threads", "3", "--stats", "s.csv", "--plot", "p.svg",
                            "--boundary-below", "0.75", "frames.txt"});
    ASSERT_EQ(p.outcome, parse_outcome::run) << p.error;
    EXPECT_TRUE(p.options.headless);
    EXPECT_EQ(p.options.png_dir, "pics");
    EXPECT_EQ(p.options.threads, 3);
    EXPECT_EQ(p.options.stats_csv, "s.csv");
    EXPECT_EQ(p.options.plot_file, "p.svg");
    EXPECT_EQ(p.options.boundary_below, 0.75);
    EXPECT_TRUE(p.options.have_frame_file);
    EXPECT_EQ(p.options.frame_file, "frames.txt");
}

TEST(CommandLine, NoFrameFileMeansThePrompt) {
    const parsed p = parse({});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_FALSE(p.options.have_frame_file);
    EXPECT_FALSE(p.options.headless);
    EXPECT_EQ(p.options.threads, 0);
}

TEST(CommandLine, DashDashEndsTheOptions) {
    const parsed p = parse({"--", "--headless"});
    ASSERT_EQ(p.outcome, parse_outcome::run);
    EXPECT_FALSE(p.options.headless);
    EXPECT_EQ(p.options.frame_file, "--headless");
}

TEST(CommandLine, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        const parsed p = parse({flag});
        EXPECT_EQ(p.outcome, parse_outcome::exit_ok);
        EXPECT_EQ(p.out.rfind("usage: grainview", 0), 0u);
    }
    const parsed v = parse({"--version"});
    EXPECT_EQ(v.outcome, parse_outcome::exit_ok);
    EXPECT_EQ(v.out, "grainview 0.1.0\n");
}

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

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageErrors,
    ::testing::Values(usage_case{{"--colour"}, "unknown option '--colour'"},
                      usage_case{{"--png"}, "option --png needs a value"},
                      usage_case{{"--png", ""}, "option --png needs a directory"},
                      usage_case{{"--threads", "0"}, "option --threads needs a positive integer, not '0'"},
                      usage_case{{"--threads", "2x"}, "option --threads needs a positive integer, not '2x'"},
                      usage_case{{"--boundary-below", "high"}, "option --boundary-below needs a number, not 'high'"},
                      usage_case{{"a.txt", "b.txt"}, "more than one frame file given"}));

}  // namespace
