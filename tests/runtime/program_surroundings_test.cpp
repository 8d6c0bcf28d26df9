// The program against what surrounds it on a shared machine: where its
// modules come from (a copy of the program alone, an installed layout, a
// broken module, modules in the working directory), files of the plotting
// library's names in the working directory, a limit of address space, and
// names with control characters. Each run is the real program, headless,
// in a scratch directory.
#include "support/compress.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

using namespace test_support;

namespace {

namespace fs = std::filesystem;

const std::string PROGRAM = GRAINVIEW_BIN;
const std::string BUILD_DIR = fs::path(PROGRAM).parent_path().string();
const char* const MODULES[] = {"gv_plot_module.so", "gv_export_module.so", "gv_png_module.so"};

// Two frames of a 16^3 grid cut into four grains along i and j.
constexpr int GRID = 16;
const std::string GRID_ARG = "--grid=" + std::to_string(GRID);

std::string grain_frames() {
    std::string text;
    for (const char* time : {"0", "10"}) {
        text += std::string(time) + "\n";
        for (int i = 0; i < GRID; ++i)
            for (int j = 0; j < GRID; ++j)
                for (int k = 0; k < GRID; ++k)
                    text += "1 " + std::to_string(1 + (i * 2 / GRID) * 2 + j * 2 / GRID) + " 1.000000\n";
    }
    return text;
}

run_result run_in(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                  long long address_space = -1) {
    run_request request;
    request.args = {"--headless", "-q", GRID_ARG, "--checkpoints=0"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.cwd = dir;
    request.address_space_limit = address_space;
    return run_program(program, request);
}

void copy_program(const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(PROGRAM, to, fs::copy_options::overwrite_existing);
}

void copy_modules(const std::string& dir) {
    fs::create_directories(dir);
    for (const char* module : MODULES)
        fs::copy_file(BUILD_DIR + "/" + module, dir + "/" + module, fs::copy_options::overwrite_existing);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- modules ---------------------------------------------------------------

// The option that loads each module, and the module's name in messages.
struct module_use {
    const char* file;
    const char* what;
    std::vector<std::string> args;
};
const module_use USES[] = {
    {"gv_plot_module.so", "plot", {"--plot", "p.png"}},
    {"gv_export_module.so", "export", {"--export", "e.h5"}},
    {"gv_png_module.so", "PNG", {"--png", "pics"}},
};

// A copy of the program alone finds no module: not the build tree's it
// was made from, not one in the working directory.
TEST(Modules, AProgramCopiedAloneReportsEachMissingModule) {
    scratch_directory root;
    const std::string alone = root.path() + "/alone";
    copy_program(alone + "/grainview");
    const std::string work = root.path() + "/work";
    copy_modules(work);
    write_file(work + "/frames.txt", grain_frames());
    for (const module_use& use : USES) {
        SCOPED_TRACE(use.what);
        std::vector<std::string> args = use.args;
        args.push_back("frames.txt");
        const run_result r = run_in(alone + "/grainview", work, args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("grainview: cannot load the ") + use.what + " module '" + alone + "/" +
                             use.file + "': No such file or directory, nor '" + alone + "/../lib/grainview/" +
                             use.file + "'\n");
    }
}

// The screen module is optional: without one the run goes on without a
// window, and one that is there but broken is said, with no other tried.
TEST(Modules, ABrokenScreenModuleIsSaidAndTheRunGoesOnWithoutAWindow) {
    scratch_directory root;
    const std::string alone = root.path() + "/alone";
    copy_program(alone + "/grainview");
    write_file(root.path() + "/frames.txt", grain_frames());
    write_file(alone + "/gv_screen_sdl.so", "x");
    run_request request;
    request.args = {GRID_ARG, "--checkpoints=0", "frames.txt"};
    request.cwd = root.path();
    const run_result r = run_program(alone + "/grainview", request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "grainview: warning: cannot load the screen module '" + alone +
                         "/gv_screen_sdl.so': file too short\ngrainview: no display: running without a window\n");
    EXPECT_EQ(r.out, "time 0.000000\n");
}

// Installed as bin/ and lib/grainview/: the modules there are used, and a
// broken one is an error naming it, with no other place tried.
TEST(Modules, AnInstalledProgramUsesItsOwnModulesAndNoOthers) {
    scratch_directory root;
    const std::string prefix = root.path() + "/prefix";
    const std::string program = prefix + "/bin/grainview";
    const std::string library = prefix + "/bin/../lib/grainview";
    copy_program(program);
    copy_modules(prefix + "/lib/grainview");
    write_file(root.path() + "/frames.txt", grain_frames());

    std::vector<std::string> all;
    for (const module_use& use : USES) all.insert(all.end(), use.args.begin(), use.args.end());
    all.push_back("frames.txt");
    const run_result good = run_in(program, root.path(), all);
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_TRUE(file_exists(root.path() + "/p.png"));
    EXPECT_TRUE(file_exists(root.path() + "/e.h5"));
    EXPECT_TRUE(file_exists(root.path() + "/pics/grain_0.png"));

    for (const module_use& use : USES) {
        SCOPED_TRACE(use.what);
        const std::string installed = prefix + "/lib/grainview/" + use.file;
        write_file(installed, "not a shared object\n");
        std::vector<std::string> args = use.args;
        args.push_back("frames.txt");
        const run_result r = run_in(program, root.path(), args);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string start =
            std::string("grainview: cannot load the ") + use.what + " module '" + library + "/" + use.file + "': ";
        EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        fs::copy_file(BUILD_DIR + "/" + use.file, installed, fs::copy_options::overwrite_existing);
    }

    // A file next to the program comes first, whatever lib/grainview holds.
    write_file(prefix + "/bin/gv_plot_module.so", "");
    const run_result first = run_in(program, root.path(), {"--plot", "p.png", "frames.txt"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, "grainview: cannot load the plot module '" + prefix + "/bin/gv_plot_module.so': file too short\n");
}

// ---- the plotting library's files -------------------------------------------

// Files with the names of the plotting library's font and palettes in the
// working directory are not read: the plot is the one drawn without them.
TEST(PlotData, FilesOfTheLibrarysNamesInTheWorkingDirectoryChangeNothing) {
    scratch_directory root;
    write_file(root.path() + "/frames.txt", grain_frames());
    const std::string clean = root.path() + "/clean";
    fs::create_directory(clean);
    const run_result reference = run_in(PROGRAM, clean, {"--plot", "p.png", "../frames.txt"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string expected = read_file(clean + "/p.png");
    ASSERT_FALSE(expected.empty());

    std::mt19937 bytes(7);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(bytes());
    const std::string contents[] = {garbage, std::string(4096, '\xff'), "0\n"};
    for (const char* name : {"plxtnd5.fnt", "plstnd5.fnt", "cmap0_default.pal", "cmap1_default.pal"}) {
        for (std::size_t c = 0; c < std::size(contents); ++c) {
            SCOPED_TRACE(std::string(name) + ", contents " + std::to_string(c));
            const std::string dir = root.path() + "/" + name + std::to_string(c);
            fs::create_directory(dir);
            write_file(dir + "/" + name, contents[c]);
            const run_result r = run_in(PROGRAM, dir, {"--plot", "p.png", "../frames.txt"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(dir + "/p.png") == expected) << "the plot differs";
            std::vector<std::string> expected_entries = {"grain_0.dat", name,    "p.faces.csv",
                                                         "p.fit.csv",   "p.histogram.csv", "p.png"};
            std::sort(expected_entries.begin(), expected_entries.end());
            EXPECT_EQ(entries(dir), expected_entries);
        }
    }
}

// ---- memory ------------------------------------------------------------------

// A grid whose state cannot fit in the address space the process may have
// is refused before anything is made for it. Its frames are read in slabs,
// so what it needs is the grain table's field of the whole grid; without
// that table the same grid fits, and the run goes on to the frames.
TEST(Memory, AGridBeyondTheAddressSpaceIsRefusedWithItsNeed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    scratch_directory dir;
    write_file(dir.path() + "/frames.txt", grain_frames());
    run_request request;
    request.args = {"--headless", "-q", "--grid", "1200", "--grains", "g.csv", "frames.txt"};
    request.cwd = dir.path();
    request.address_space_limit = 2LL << 30;
    const run_result r = run_program(PROGRAM, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "grainview: out of memory (grid 1200^3 needs about 9 GB)\n");
    EXPECT_FALSE(file_exists(dir.path() + "/grain_0.dat"));

    request.args = {"--headless", "-q", "--grid", "1200", "--stats", "s.csv", "frames.txt"};
    const run_result in_slabs = run_program(PROGRAM, request);
    EXPECT_EQ(in_slabs.status, 1);
    EXPECT_NE(in_slabs.err.find("frame 1 is incomplete"), std::string::npos) << in_slabs.err;
}

// Under ever larger limits of address space a run either ends well or
// fails with one line and status 1: never an abort or a crash, never a
// temporary file left, never a snapshot block cut short. Plain and
// compressed input (whose decoding has a thread of its own). The export is
// left out: its library crashes in its own start-up when memory runs out.
class MemoryLimits : public ::testing::TestWithParam<const char*> {};

TEST_P(MemoryLimits, EndTheRunWithOneLineOrWell) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    scratch_directory root;
    const std::string input = std::string("frames.txt") + GetParam();
    const std::string text = grain_frames();
    write_file(root.path() + "/" + input, input.ends_with(".gz")    ? gzip(text)
                                          : input.ends_with(".zst") ? zstd(text)
                                                                    : text);
    const std::string whole = root.path() + "/whole";
    fs::create_directory(whole);
    // Two threads, so that what the run maps besides its data is the same
    // on any machine.
    const std::vector<std::string> args = {"--threads", "2",   "--stats", "s.csv", "--grains", "g.csv",
                                           "--plot",    "p.png", "--png",   "pics",  "../" + input};
    const run_result reference = run_in(PROGRAM, whole, args);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string block = read_file(whole + "/grain_0.dat");
    int failed = 0, good = 0;
    for (long long megabytes = 20; megabytes <= 400; megabytes += 20) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const std::string dir = root.path() + "/" + std::to_string(megabytes);
        fs::create_directory(dir);
        const run_result r = run_in(PROGRAM, dir, args, megabytes << 20);
        if (r.status == 0) {
            ++good;
            EXPECT_EQ(r.err, "");
        } else {
            ++failed;
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_TRUE(std::regex_match(r.err, std::regex("grainview: [^\n]+\n"))) << r.err;
        }
        for (const std::string& name : entries(dir)) EXPECT_NE(name[0], '.') << name;
        if (file_exists(dir + "/grain_0.dat")) {
            EXPECT_TRUE(read_file(dir + "/grain_0.dat") == block);
        }
    }
    // The limits reach from too little to start to enough for the run.
    EXPECT_GT(failed, 0);
    EXPECT_GT(good, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, MemoryLimits, ::testing::Values("", ".gz", ".zst"), [](const auto& info) {
    return std::string(info.param[0] == '\0' ? "plain" : info.param + 1);
});

// ---- names in messages --------------------------------------------------------

// A name with a line feed, an escape or another control character is
// written out in the message, which stays one line.
TEST(Names, WithControlCharactersStayOnTheMessagesLine) {
    scratch_directory dir;
    const std::string bad_frames = "0\nx\n";
    struct row {
        std::string name;  // of a frame file with bad data
        std::string shown;
    };
    const row rows[] = {
        {"a\nb.txt", "a\\nb.txt"},
        {"a\x1b[31mb.txt", "a\\x1b[31mb.txt"},
        {"a\rb\tc\x7f.txt", "a\\rb\\tc\\x7f.txt"},
        {"a\xc2\x9b" "31mb.txt", "a\\xc2\\x9b31mb.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        write_file(dir.path() + "/" + r.name, bad_frames);
        const run_result bad = run_in(PROGRAM, dir.path(), {"--grid=1", r.name});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, "grainview: " + r.shown + ":2:1: frame 1, point (0, 0, 0): expected an entry count, found 'x'\n");
        const run_result missing = run_in(PROGRAM, dir.path(), {"missing-" + r.name});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "grainview: cannot open 'missing-" + r.shown + "': No such file or directory\n");
        const run_result option = run_in(PROGRAM, dir.path(), {"--checkpoints", r.name, "frames.txt"});
        EXPECT_EQ(option.status, 2);
        EXPECT_EQ(option.err, "grainview: option '--checkpoints' needs numbers separated by commas, not '" + r.shown +
                                  "'\nTry 'grainview --help' for more information.\n");
    }
}

}  // namespace
