/*
 * Formats the current frame's time and sums of squares as one text block and appends it to the
 * checkpoint's file. write_snapshot builds the whole block in a static buffer before it opens the
 * file; if the write or the sync fails, it tries to cut the file back to its earlier length.
 */
#include "snapshot.h"

#include "number_text.h"
#include "sums.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char LINE_END[] = "\r\n";
constexpr char TIME_SEPARATOR[] = " ";
constexpr char FIELD_SEPARATOR[] = "  ";
constexpr std::size_t FIELD_MAX = EXPONENT_TEXT_MAX + sizeof FIELD_SEPARATOR - 1;
// Room for the time, one space, two line ends of 2 bytes each and GRID_POINTS fields; the sizeof
// terms leave out the terminating zero. Formatting relies on this bound, so anything added to the
// block must be counted here.
constexpr std::size_t BLOCK_MAX =
    EXPONENT_TEXT_MAX + sizeof TIME_SEPARATOR - 1 + 2 * (sizeof LINE_END - 1) + GRID_POINTS * FIELD_MAX;

char block[BLOCK_MAX];

char* append(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// Writes everything or fails with errno set; written counts what got out.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero return sets no errno and makes no progress; without this branch the loop could
        // spin forever.
        if (put == 0) {
            errno = EIO;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

bool matches_checkpoint(double time, int checkpoint) {
    return std::fabs(time - static_cast<double>(checkpoint)) <= CHECKPOINT_TOL;
}

std::string snapshot_name(int checkpoint) { return "grain_" + std::to_string(checkpoint) + ".dat"; }

std::size_t format_snapshot_block(const char** text) {
    char* out = block;
    out = format_exponent(frame_store.frame_time, out);
    out = append(out, TIME_SEPARATOR);
    out = append(out, LINE_END);
    const double* sums = &sum_sq[0][0][0];
    for (int p = 0; p < GRID_POINTS; ++p) {
        out = format_exponent(sums[p], out);
        // FIELD_SEPARATOR written out by hand, so a change to that constant has to be made here
        // too.
        out[0] = ' ';
        out[1] = ' ';
        out += 2;
    }
    out = append(out, LINE_END);
    *text = block;
    return static_cast<std::size_t>(out - block);
}

bool write_snapshot(int checkpoint, std::string& error) {
    const char* text;
    const std::size_t size = format_snapshot_block(&text);
    const std::string name = snapshot_name(checkpoint);
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot open '" + name + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // The length before the write is the mark to cut back to: if 300 bytes of a block reach a file
    // of 5000, it is truncated to 5000 again.
    const bool sized = fstat(fd, &st) == 0;
    std::size_t written = 0;
    bool ok = write_all(fd, text, size, written);
    // Make a delayed failure (a full disk on a network file system) show
    // here, while the block can still be taken back.
    if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (!ok) {
        // ftruncate and close may change errno, so the cause is kept first.
        const int saved = errno;
        // Take back the part of the block that did reach the file.
        if (written > 0 && (!sized || ftruncate(fd, st.st_size) != 0)) {
            error = "cannot write '" + name + "': " + std::strerror(saved) + " (and the partial block could not be removed)";
        } else {
            error = "cannot write '" + name + "': " + std::strerror(saved);
        }
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write '" + name + "': " + std::strerror(errno);
        return false;
    }
    return true;
}
