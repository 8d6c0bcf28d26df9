// The progress line: drawn on a terminal while frames are read, erased at
// the end; never when stderr is not a terminal (the run tests check that
// stderr stays empty there).
#include "support/frame_text.h"
#include "support/subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Progress, IsDrawnOnATerminalAndErasedAtTheEnd) {
    const std::string frame = test_support::empty_frame("5");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // stdin: the frames; stdout: nowhere; stderr: the terminal.
    if (pid == 0) test_support::exec_headless_reading(GRAINVIEW_BIN, feed);
    close(feed[0]);
    std::string shown;
    auto drain = [&](int milliseconds) {
        pollfd p{terminal, POLLIN, 0};
        while (poll(&p, 1, milliseconds) > 0) {
            char buf[4096];
            const ssize_t got = read(terminal, buf, sizeof buf);
            if (got <= 0) break;
            shown.append(buf, static_cast<std::size_t>(got));
        }
    };
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(write(feed[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        drain(400);  // longer than the redraw interval
    }
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    drain(100);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(shown.find("\rgrainview: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" frames "), std::string::npos) << shown;
    EXPECT_NE(shown.find("MB/s"), std::string::npos) << shown;
    // Erased before the last line, the warning that no checkpoint was reached.
    const std::string warning =
        "grainview: warning: checkpoints 0, 60, 100, 200, 300 were not reached; "
        "the last frame is at time 5\r\n";
    ASSERT_GE(shown.size(), warning.size() + 4) << shown;
    EXPECT_EQ(shown.substr(shown.size() - warning.size() - 4), "\r\033[K" + warning) << shown;
}

}  // namespace
