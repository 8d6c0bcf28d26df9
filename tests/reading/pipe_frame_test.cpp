// A frame that has come through a pipe is used as soon as it has arrived:
// the program writes its checkpoint while the writer still holds the pipe
// open, waiting neither for more data nor for the end of the pipe.
#include "support/frame_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace test_support;

namespace {

constexpr off_t SNAPSHOT_BLOCK = 3932178;  // one block of 262,144 finite sums

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(PipeFrames, CheckpointIsWrittenWhileThePipeStaysOpen) {
    // Values with and without whitespace behind the last one: the end of
    // the frame is its last value's last digit and the byte after it.
    for (const char* tail : {"\n", " \r\n\t"}) {
        scratch_directory dir;
        const std::string frame = frame_text("0", [](int p, std::string& count, point_entries& e) {
            count.assign(1, '2');
            e.entries = {{std::to_string(p % 97), "6.000000e-01"}, {"5", "8.000000e-01"}};
            return true;
        });
        std::string text = frame;
        text.pop_back();  // its line feed
        text += tail;
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) exec_headless_reading(GRAINVIEW_BIN, feed, dir.path());
        close(feed[0]);
        signal(SIGPIPE, SIG_IGN);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t put = write(feed[1], text.data() + done, text.size() - done);
            ASSERT_GT(put, 0);
            done += static_cast<std::size_t>(put);
        }
        // The pipe stays open: the block must come all the same. (The bound
        // only ends a failing test; it is no speed target.)
        const std::string snapshot = dir.path() + "/grain_0.dat";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (size_of(snapshot) < SNAPSHOT_BLOCK && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(size_of(snapshot), SNAPSHOT_BLOCK) << "tail of " << std::string(tail).size() << " bytes";
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the program ended before the pipe was closed";
        close(feed[1]);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(size_of(snapshot), SNAPSHOT_BLOCK);
    }
}

}  // namespace
