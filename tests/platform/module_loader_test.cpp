#include "platform/module_loader.h"
#include "platform/png_module.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = fs::temp_directory_path() / ("gv_module_loader_test_" + std::to_string(getpid()));
        // The name varies only with the process id, so a run that ended before TearDown may have
        // left files under it; remove_all accepts a missing directory.
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    std::string place(const char* name) const { return (directory / name).string(); }
    // The PNG module of this build, found where the program finds it.
    static std::string built_png_module() {
        for (const std::string& candidate : pf_module_places(PF_PNG_MODULE_FILE))
            if (fs::exists(candidate)) return candidate;
        // Empty means that no candidate exists; the callers assert on this before they use the
        // path.
        return "";
    }
    fs::path directory;
};

TEST_F(ModuleLoaderTest, PlacesAreBesideTheProgramThenTheInstalledLibraryDirectoryOnly) {
    const std::vector<std::string> places = pf_module_places("m.so");
    const std::string own = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(places, (std::vector<std::string>{own + "m.so", own + "../lib/grainview/m.so"}));
}

TEST_F(ModuleLoaderTest, FailuresNameTheModuleThePlaceAndTheReason) {
    std::ofstream(place("empty.so")).flush();
    std::ofstream(place("text.so")) << "not a shared object\n";
    const std::string module = built_png_module();
    ASSERT_FALSE(module.empty()) << "the build has no " << PF_PNG_MODULE_FILE;
    const struct {
        std::vector<std::string> places;
        const char* entry;
        std::string message;
    } cases[] = {
        // Nothing anywhere: the first place is named, the others follow.
        {{place("a.so"), place("b.so")},
         "entry",
         "cannot load the test module '" + place("a.so") + "': No such file or directory, nor '" + place("b.so") + "'"},
        {{place("a.so")}, "entry", "cannot load the test module '" + place("a.so") + "': No such file or directory"},
        // A file that is there but does not load is named, even when a later
        // place holds nothing either.
        {{place("a.so"), place("empty.so"), place("b.so")},
         "entry",
         "cannot load the test module '" + place("empty.so") + "': file too short"},
        // The first file there is the module, whatever comes after it.
        {{place("a.so"), place("empty.so"), module},
         PF_PNG_MODULE_ENTRY,
         "cannot load the test module '" + place("empty.so") + "': file too short"},
        // A module without the entry point.
        {{module},
         "no_such_entry",
         "cannot load the test module '" + module + "': it has no entry point no_such_entry"},
        {{directory.string(), module},
         PF_PNG_MODULE_ENTRY,
         "cannot load the test module '" + directory.string() + "': it is not a regular file"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(pf_load_module_entry(c.places, c.entry, "test", error), nullptr);
        EXPECT_EQ(error, c.message);
    }
    // Told apart: nothing there (the screen is optional) and a file that failed.
    std::string error;
    bool absent = false;
    pf_load_module_entry({place("a.so"), place("b.so")}, "entry", "test", error, &absent);
    EXPECT_TRUE(absent);
    pf_load_module_entry({place("a.so"), place("empty.so")}, "entry", "test", error, &absent);
    EXPECT_FALSE(absent);
    // The reason the dynamic loader gives, without the path it starts with.
    EXPECT_EQ(pf_load_module_entry({place("text.so")}, "entry", "test", error), nullptr);
    EXPECT_EQ(error.rfind("cannot load the test module '" + place("text.so") + "': ", 0), 0u) << error;
    EXPECT_EQ(error.find(place("text.so") + ":"), std::string::npos) << error;
}

// Its constructors would run as this user: a module that others could
// have put there or could replace is refused before it is opened.
TEST_F(ModuleLoaderTest, AModuleOthersCouldReplaceIsRefused) {
    const std::string module = built_png_module();
    ASSERT_FALSE(module.empty());
    const std::string copy = place("copy.so");
    fs::copy_file(module, copy);
    std::string error;
    bool absent = true;
    ASSERT_NE(pf_load_module_entry({copy}, PF_PNG_MODULE_ENTRY, "PNG", error, &absent), nullptr) << error;
    EXPECT_FALSE(absent);
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(pf_load_module_entry({copy}, PF_PNG_MODULE_ENTRY, "PNG", error), nullptr);
    EXPECT_EQ(error, "cannot load the PNG module '" + copy + "': others may write to it");
    fs::permissions(copy, fs::perms::others_write, fs::perm_options::remove);
    // A directory anyone may write to, without the sticky bit.
    const fs::path open_directory = directory / "open";
    fs::create_directory(open_directory);
    fs::permissions(open_directory, fs::perms::all);
    const std::string exposed = (open_directory / "m.so").string();
    fs::copy_file(module, exposed);
    EXPECT_EQ(pf_load_module_entry({exposed}, PF_PNG_MODULE_ENTRY, "PNG", error), nullptr);
    EXPECT_EQ(error, "cannot load the PNG module '" + exposed + "': others may write to its directory");
    // Another user's file (only root can make one).
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
        EXPECT_EQ(pf_load_module_entry({copy}, PF_PNG_MODULE_ENTRY, "PNG", error), nullptr);
        EXPECT_EQ(error, "cannot load the PNG module '" + copy + "': it belongs to another user");
    }
}

TEST_F(ModuleLoaderTest, TheFirstPlaceThatHoldsAFileGivesTheEntryPoint) {
    const std::string module = built_png_module();
    ASSERT_FALSE(module.empty());
    std::ofstream(place("broken.so")) << "x";
    std::string error;
    bool absent = true;
    void* entry =
        pf_load_module_entry({place("missing.so"), module, place("broken.so")}, PF_PNG_MODULE_ENTRY, "PNG", error, &absent);
    ASSERT_NE(entry, nullptr) << error;
    EXPECT_FALSE(absent);
    const pf_png_module* png = reinterpret_cast<pf_png_module_entry>(entry)();
    ASSERT_NE(png, nullptr);
    // The table works: one pixel, encoded, starts with the PNG signature.
    std::uint32_t pixel = 0x00336699;
    const pf_pixels pixels{&pixel, 1, 1, 1};
    std::string encoded;
    ASSERT_TRUE(png->encode(encoded, pixels, 1, 1, error)) << error;
    const unsigned char expected[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(encoded.substr(0, 8), std::string(expected, expected + 8));
}

}  // namespace
