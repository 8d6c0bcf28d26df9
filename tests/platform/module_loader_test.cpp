/*
 * Checks how a module's entry point is found: the order of the candidate places, the text of each
 * failure, and a load whose returned function table is then really used. Absent and broken
 * candidates live in a scratch directory that is rebuilt for each test, while the working module
 * is the one the build produced. A test that needs that module fails at once when it was not
 * built. The expected messages contain wording of the system's dynamic loader, so they depend on
 * the platform.
 */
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

TEST_F(ModuleLoaderTest, PlacesAreBesideTheProgramThenTheInstalledLibraryDirectory) {
    const std::vector<std::string> places = pf_module_places("m.so");
    ASSERT_GE(places.size(), 2u);
    const std::string own = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(places[0], own + "m.so");
    EXPECT_EQ(places[1], own + "../lib/grainview/m.so");
}

TEST_F(ModuleLoaderTest, FailuresNameTheModuleThePlaceAndTheReason) {
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before a load is tried.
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
        // A module without the entry point.
        {{module},
         "no_such_entry",
         "cannot load the test module '" + module + "': it has no entry point no_such_entry"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(pf_load_module_entry(c.places, c.entry, "test", error), nullptr);
        EXPECT_EQ(error, c.message);
    }
    // The reason the dynamic loader gives, without the path it starts with.
    std::string error;
    EXPECT_EQ(pf_load_module_entry({place("text.so")}, "entry", "test", error), nullptr);
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // loader's own reason open.
    EXPECT_EQ(error.rfind("cannot load the test module '" + place("text.so") + "': ", 0), 0u) << error;
    // In the message a quote stands between path and colon, so path plus colon would match only
    // the loader's own prefix.
    EXPECT_EQ(error.find(place("text.so") + ":"), std::string::npos) << error;
}

TEST_F(ModuleLoaderTest, TheFirstPlaceThatLoadsGivesTheEntryPoint) {
    const std::string module = built_png_module();
    ASSERT_FALSE(module.empty());
    std::ofstream(place("broken.so")) << "x";
    std::string error;
    void* entry =
        pf_load_module_entry({place("missing.so"), place("broken.so"), module}, PF_PNG_MODULE_ENTRY, "PNG", error);
    ASSERT_NE(entry, nullptr) << error;
    const pf_png_module* png = reinterpret_cast<pf_png_module_entry>(entry)();
    ASSERT_NE(png, nullptr);
    // The table works: one pixel, encoded, starts with the PNG signature.
    std::uint32_t pixel = 0x00336699;
    const pf_pixels pixels{&pixel, 1, 1, 1};
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(png->encode(file, pixels, 1, 1, error)) << error;
    // Encoding moved the file position past the written bytes, so reading has to go back to the
    // start.
    std::rewind(file);
    unsigned char signature[8] = {};
    ASSERT_EQ(std::fread(signature, 1, sizeof signature, file), sizeof signature);
    std::fclose(file);
    const unsigned char expected[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(std::string(signature, signature + 8), std::string(expected, expected + 8));
}

}  // namespace
