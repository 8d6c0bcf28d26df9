/*
 * Writes an output file so that its final name changes only once the caller asks. create() opens a
 * temporary file beside the target, append() adds whole records, put_in_place() renames the file
 * over the target and close() ends it. Closing or destroying the object before put_in_place()
 * removes the temporary file. Targets such as devices and pipes are opened directly and count as
 * placed from the start. The last two functions report failures of standard output, which has no
 * such object.
 */
#include "output/output_file.h"

#include "core/messages.h"
#include "core/signal_mask.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Temporary names keep at most this much of the final name, so that the
// added part never makes a name too long for the directory.
constexpr std::size_t TEMP_BASE_MAX = 200;
constexpr char TEMP_RANDOM[] = ".XXXXXX";

// "a.csv" gives "." and "/a.csv" gives "/". The temporary file goes into this directory because
// rename() cannot cross file systems.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The last failure of a write to standard output, kept until the end.
int standard_output_errno = 0;

}  // namespace

// Continues after short writes and interrupted calls. On failure `written` still tells how many
// bytes went out, which append() needs to take them back.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written) {
    written = 0;
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A return of zero sets no errno, so the caller gets EIO as the reason.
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

mode_t new_file_mode() {
    // umask can only be read by setting it; done once, before any output
    // file is made.
    static const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    // With a umask of 022 this is 0644.
    return 0666 & ~mask;
}

output_file::~output_file() {
    if (fd_ < 0) return;
    if (placed_) {
        ::close(fd_);
        fd_ = -1;
    } else {
        discard();
    }
}

bool output_file::create(const std::string& final_path, std::string& error, const std::string& suffix) {
    // Must come before the resets below: it reads the flags of the previous file to decide whether
    // its temporary name is removed.
    discard();
    final_ = final_path;
    target_ = final_path;
    temp_.clear();
    direct_ = false;
    placed_ = false;
    whole_ = 0;
    mode_t mode = new_file_mode();

    struct stat named;
    if (::lstat(final_.c_str(), &named) == 0) {
        struct stat st = named;
        if (S_ISLNK(named.st_mode) && ::stat(final_.c_str(), &st) != 0) st = named;  // a dangling link is replaced
        if (S_ISDIR(st.st_mode)) {
            error = cannot_errno("write", final_, EISDIR);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            // The file that replaces an existing one keeps its permission bits.
            mode = st.st_mode & 07777;
            // Renaming over a link would replace the link itself, so the target becomes the file
            // it leads to.
            if (S_ISLNK(named.st_mode)) {
                char resolved[PATH_MAX];
                if (::realpath(final_.c_str(), resolved) == nullptr) {
                    error = cannot_errno("write", final_, errno);
                    return false;
                }
                target_ = resolved;
            }
        } else if (!S_ISLNK(st.st_mode)) {
            direct_ = true;
        }
    } else if (errno != ENOENT) {
        error = cannot_errno("write", final_, errno);
        return false;
    }

    if (direct_) {
        fd_ = ::open(final_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) {
            error = cannot_errno("write", final_, errno);
            return false;
        }
        placed_ = true;
        return true;
    }
    const std::string dir = directory_of(target_);
    // For "out/a.csv" and no suffix the pattern is "out/.a.csv.XXXXXX"; mkostemps needs the six X
    // directly before the suffix.
    temp_ = dir + "/." + base_of(target_).substr(0, TEMP_BASE_MAX) + TEMP_RANDOM + suffix;
    std::vector<char> name(temp_.begin(), temp_.end());
    name.push_back('\0');
    // mkostemps creates with O_EXCL: never an existing file, never through a link.
    fd_ = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd_ < 0) {
        error = cannot_errno("write", final_, errno);
        temp_.clear();
        return false;
    }
    temp_.assign(name.data());
    // mkostemps creates the file with mode 0600. fchmod ignores the umask, so new_file_mode() has
    // already applied it.
    if (::fchmod(fd_, mode) != 0) {
        error = cannot_errno("write", final_, errno);
        discard();
        return false;
    }
    return true;
}

bool output_file::append(const char* data, std::size_t size, std::string& error) {
    stop_signals_held hold;
    std::size_t written = 0;
    if (!write_all(fd_, data, size, written)) {
        // Saved first, since the calls below can change errno.
        const int failure = errno;
        if (written > 0 && !direct_) {
            // Cuts back to the end of the last complete append: with whole_ at 100 and 30 of 50
            // bytes written, the file returns to 100. ftruncate leaves the offset at 130, so
            // without the seek the next record would follow a gap of zero bytes.
            if (::ftruncate(fd_, whole_) != 0 || ::lseek(fd_, whole_, SEEK_SET) != whole_) {
                error = cannot_errno("write", final_, failure) + " (and the partial record could not be removed)";
                return false;
            }
        }
        error = cannot_errno("write", final_, failure);
        return false;
    }
    whole_ += static_cast<off_t>(size);
    return true;
}

bool output_file::put_in_place(std::string& error) {
    if (placed_) return true;
    stop_signals_held hold;
    struct stat mine, named;
    if (::fstat(fd_, &mine) != 0 || ::lstat(temp_.c_str(), &named) != 0 || !same_file(mine, named)) {
        // Someone else's file under the temporary name is left alone.
        error = cannot("write", final_, "its temporary file was removed or replaced");
        ::close(fd_);
        fd_ = -1;
        temp_.clear();
        return false;
    }
    // The descriptor stays open across the rename, so later appends reach the file under its final
    // name.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = cannot_errno("write", final_, errno);
        discard();
        return false;
    }
    placed_ = true;
    return true;
}

bool output_file::close(std::string& error) {
    if (fd_ < 0) return true;
    if (!placed_) {
        discard();
        return true;
    }
    const int closed = ::close(fd_);
    const int failure = errno;
    // Cleared whatever close() returned, so that the destructor never closes the same number
    // again.
    fd_ = -1;
    if (closed != 0 && failure != EINTR) {
        error = cannot_errno("write", final_, failure);
        return false;
    }
    return true;
}

void output_file::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!placed_ && !direct_ && !temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

// Keeps the first reason only. Call it straight after the failed write, while errno still belongs
// to it.
void note_standard_output_failure() {
    if (std::ferror(stdout) && errno != 0 && standard_output_errno == 0) standard_output_errno = errno;
}

bool close_standard_output(std::string& error) {
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    const int failure = flush_failed ? errno : standard_output_errno;
    // The stream's error flag stays set, so an earlier failed write is reported even when this
    // flush succeeds.
    if (!flush_failed && !std::ferror(stdout)) return true;
    error = std::string("cannot write standard output: ") + (failure != 0 ? std::strerror(failure) : "write error");
    return false;
}
