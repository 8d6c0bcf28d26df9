// The writer of every output file but the snapshot files: names it refuses,
// the mode it keeps, temporary files that never show under the final name,
// the identity check before the rename, and the temporary files of killed
// runs that a later writer removes.
#include "output/output_file.h"

#include "support/odd_names.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace test_support;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Both kinds of temporary file: unnamed, and named as on a file system
// without unnamed files.
class OutputFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        set_temporary_files(GetParam() ? temporary_files::named : temporary_files::unnamed_where_possible);
    }
    void TearDown() override { set_temporary_files(temporary_files::unnamed_where_possible); }
    scratch_directory dir_;
    std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
};

TEST_P(OutputFile, NothingShowsUnderTheFinalNameUntilItIsPutInPlace) {
    write_file(at("out.csv"), "old");
    output_file out;
    std::string error;
    ASSERT_TRUE(out.create(at("out.csv"), error)) << error;
    ASSERT_TRUE(out.append("new ", 4, error)) << error;
    ASSERT_TRUE(out.append("text", 4, error)) << error;
    EXPECT_EQ(read_file(at("out.csv")), "old");
    const std::vector<std::string> during = entries(dir_.path());
    if (GetParam()) {
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0].rfind(".out.csv.gv" + std::to_string(getpid()) + "-", 0), 0u) << during[0];
    } else {
        EXPECT_EQ(during, std::vector<std::string>{"out.csv"});
    }
    ASSERT_TRUE(out.put_in_place(error)) << error;
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(read_file(at("out.csv")), "new text");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_P(OutputFile, ADiscardedFileLeavesTheFinalNameAndNoTemporary) {
    write_file(at("out.csv"), "old");
    {
        output_file out;
        std::string error;
        ASSERT_TRUE(out.create(at("out.csv"), error)) << error;
        ASSERT_TRUE(out.append("new", 3, error)) << error;
        ASSERT_TRUE(out.flush(error)) << error;
    }  // never put in place
    EXPECT_EQ(read_file(at("out.csv")), "old");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_P(OutputFile, KeepsTheModeOfTheFileItReplaces) {
    for (mode_t mode : {0600, 0640, 0755}) {
        write_file(at("out.png"), "old");
        ASSERT_EQ(chmod(at("out.png").c_str(), mode), 0);
        output_file out;
        std::string error;
        ASSERT_TRUE(out.create(at("out.png"), error) && out.append("x", 1, error) && out.put_in_place(error)) << error;
        EXPECT_EQ(mode_of(at("out.png")), mode);
    }
    output_file fresh;
    std::string error;
    ASSERT_TRUE(fresh.create(at("new.png"), error) && fresh.put_in_place(error)) << error;
    EXPECT_EQ(mode_of(at("new.png")), new_file_mode());
}

TEST_P(OutputFile, RefusesEveryNameThatIsNotARegularFileBeforeWriting) {
    write_file(at("target"), "keep");
    for (const odd_name& r : odd_names()) {
        const std::string path = at(std::string("out_") + r.name);
        if (!r.make(path, "target")) continue;
        output_file out;
        std::string error;
        EXPECT_FALSE(out.create(path, error)) << r.name;
        EXPECT_EQ(error, "cannot write '" + path + "': " + r.reason);
        EXPECT_FALSE(out.is_open());
        std::string checked;
        EXPECT_FALSE(check_output_name(path, checked)) << r.name;
        EXPECT_EQ(checked, error);
    }
    EXPECT_EQ(read_file(at("target")), "keep");
    for (const std::string& name : entries(dir_.path())) EXPECT_NE(name[0], '.') << "a temporary file: " << name;
}

// A name that becomes a link while the file is written is refused at the
// end too: the link and what it leads to stay as they are.
TEST_P(OutputFile, ANameThatBecomesALinkMeanwhileIsRefused) {
    write_file(at("target"), "keep");
    output_file out;
    std::string error;
    ASSERT_TRUE(out.create(at("out.csv"), error)) << error;
    ASSERT_TRUE(out.append("new", 3, error)) << error;
    ASSERT_EQ(symlink("target", at("out.csv").c_str()), 0);
    EXPECT_FALSE(out.put_in_place(error));
    EXPECT_EQ(error, "cannot write '" + at("out.csv") + "': not a regular file (a symbolic link)");
    out.discard();
    EXPECT_EQ(read_file(at("target")), "keep");
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"out.csv", "target"}));
}

TEST_P(OutputFile, MissingDirectoriesAreReportedWithTheSystemsReason) {
    output_file out;
    std::string error;
    EXPECT_FALSE(out.create(at("missing/out.csv"), error));
    EXPECT_EQ(error, "cannot write '" + at("missing/out.csv") + "': " + std::strerror(ENOENT));
}

TEST_P(OutputFile, WritesThatFailGiveTheSystemsReason) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    ASSERT_EQ(mkdir(at("locked").c_str(), 0555), 0);
    output_file out;
    std::string error;
    EXPECT_FALSE(out.create(at("locked/out.csv"), error));
    EXPECT_EQ(error, "cannot write '" + at("locked/out.csv") + "': " + std::strerror(EACCES));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "named" : "unnamed"; });

// With named temporary files: one replaced by someone else meanwhile is
// never renamed into place, and what it was replaced with is left alone.
TEST(NamedTemporary, ReplacedMeanwhileIsNeverPutInPlace) {
    set_temporary_files(temporary_files::named);
    scratch_directory dir;
    const std::string victim = dir.path() + "/victim";
    write_file(victim, "keep");
    output_file out;
    std::string error;
    ASSERT_TRUE(out.create(dir.path() + "/e.h5", error)) << error;
    std::string temporary;
    for (const std::string& name : entries(dir.path()))
        if (name[0] == '.') temporary = dir.path() + "/" + name;
    ASSERT_FALSE(temporary.empty());
    ASSERT_EQ(unlink(temporary.c_str()), 0);
    ASSERT_EQ(symlink("victim", temporary.c_str()), 0);
    ASSERT_TRUE(out.append("data", 4, error)) << error;  // to the file made, not through the name
    EXPECT_FALSE(out.put_in_place(error));
    EXPECT_EQ(error, "cannot write '" + dir.path() + "/e.h5': its temporary file was removed or replaced");
    out.discard();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(file_exists(dir.path() + "/e.h5"));
    struct stat st;
    EXPECT_EQ(lstat(temporary.c_str(), &st), 0) << "someone else's link is left alone";
    set_temporary_files(temporary_files::unnamed_where_possible);
}

// The temporary file of a process that is gone is removed by the next
// writer of the same name; one of a live process, or a name of another
// form, is left alone.
TEST(NamedTemporary, LeftByAProcessThatIsGoneIsRemovedByTheNextWriter) {
    scratch_directory dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string gone = ".s.csv.gv" + std::to_string(child) + "-abcDEF12";
    const std::string live = ".s.csv.gv" + std::to_string(getppid()) + "-abcDEF12";
    const std::string other_form = ".s.csv.gv" + std::to_string(child) + "-abc";
    const std::string other_name = ".t.csv.gv" + std::to_string(child) + "-abcDEF12";
    for (const std::string& name : {gone, live, other_form, other_name}) write_file(dir.path() + "/" + name, "x");
    output_file out;
    std::string error;
    ASSERT_TRUE(out.create(dir.path() + "/s.csv", error) && out.put_in_place(error)) << error;
    std::vector<std::string> kept = {live, other_form, other_name, "s.csv"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(dir.path()), kept);
}

}  // namespace
