#include "output/output_file.h"

#include "core/messages.h"
#include "core/signal_mask.h"

#include <dirent.h>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Temporary names keep at most this much of the final name, so that the
// added part never makes a name too long for the directory.
constexpr std::size_t TEMP_BASE_MAX = 200;
// ".NAME.gv<pid>-<RANDOM_CHARS letters and digits>"
constexpr char TEMP_TAG[] = ".gv";
constexpr std::size_t RANDOM_CHARS = 8;
constexpr char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int NAME_TRIES = 100;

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

std::string temp_prefix(const std::string& base) {
    std::string prefix(1, '.');
    prefix.append(base, 0, TEMP_BASE_MAX);
    return prefix.append(TEMP_TAG);
}

std::string fresh_temp_name(const std::string& base) {
    unsigned char bytes[RANDOM_CHARS];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness the name is still unlikely to be
        // taken, and O_EXCL refuses one that is.
        static unsigned long counter = 0;
        unsigned long seed = static_cast<unsigned long>(std::time(nullptr)) ^ (++counter * 0x9E3779B97F4A7C15ul);
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(seed >>= 5);
    }
    std::string name = temp_prefix(base) + std::to_string(::getpid()) + "-";
    for (unsigned char b : bytes) name += NAME_CHARS[b % (sizeof NAME_CHARS - 1)];
    return name;
}

// The process id in a temporary name of `base` made by this writer, or 0
// when the name is not one.
pid_t temp_name_owner(const std::string& name, const std::string& base) {
    const std::string prefix = temp_prefix(base);
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    std::size_t at = prefix.size();
    long pid = 0;
    const std::size_t digits_start = at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - digits_start < 10)
        pid = pid * 10 + (name[at++] - '0');
    if (at == digits_start || at >= name.size() || name[at] != '-') return 0;
    ++at;
    if (name.size() - at != RANDOM_CHARS) return 0;
    for (; at < name.size(); ++at)
        if (std::strchr(NAME_CHARS, name[at]) == nullptr) return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporary files of `base` that killed runs left in the
// directory: only names of this writer's form, only regular files of this
// user, only when the process named is gone and nothing holds the file's
// lock (a live writer holds it from the moment it makes the file).
void remove_stale_temporaries(int dir_fd, const std::string& base) {
    const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const pid_t owner = temp_name_owner(name, base);
        if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(held, named))
            ::unlinkat(dir_fd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

temporary_files temporary_kind = temporary_files::unnamed_where_possible;

// An unnamed file is put in place through /proc/self/fd; without it the
// temporary files are named ones.
bool unnamed_files_wanted() {
    if (temporary_kind == temporary_files::named) return false;
    static const bool descriptors_named = ::access("/proc/self/fd", X_OK) == 0;
    return descriptors_named;
}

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

void set_temporary_files(temporary_files kind) { temporary_kind = kind; }

const char* file_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

namespace {

// Whether the final name may be replaced: missing, or a regular file
// (whose mode is then kept). False with the message otherwise.
bool check_final_name(int dir_fd, const std::string& base, const std::string& final_path, mode_t& mode,
                      std::string& error) {
    struct stat st;
    if (::fstatat(dir_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        error = cannot_errno("write", final_path, errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = cannot_errno("write", final_path, EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = cannot("write", final_path, std::string("not a regular file (") + file_kind(st.st_mode) + ")");
        return false;
    }
    mode = st.st_mode & 07777;
    return true;
}

}  // namespace

bool make_directory(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        error = cannot("create directory", dir, ec ? ec.message() : "not a directory");
        return false;
    }
    return true;
}

bool check_output_name(const std::string& path, std::string& error) {
    mode_t ignored;
    return check_final_name(AT_FDCWD, path, path, ignored, error);
}

output_file::~output_file() { discard(); }

void output_file::close_all() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);
    fd_ = -1;
    dir_fd_ = -1;
}

bool output_file::create(const std::string& final_path, std::string& error) {
    discard();
    final_ = final_path;
    base_ = base_of(final_path);
    flushed_ = false;
    if (base_.empty() || base_ == "." || base_ == "..") {
        error = cannot_errno("write", final_, EISDIR);
        return false;
    }
    // Only the directory is opened by name; a directory never makes an
    // open wait.
    const std::string dir = directory_of(final_path);
    dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        error = cannot_errno("write", final_, errno);
        return false;
    }
    mode_t mode = new_file_mode();
    if (!check_final_name(dir_fd_, base_, final_, mode, error)) {
        discard();
        return false;
    }
    remove_stale_temporaries(dir_fd_, base_);

    // Made readable by this user alone until it has its mode: no one else
    // can open it meanwhile.
    constexpr mode_t PRIVATE = 0600;
    named_ = false;
    const bool unnamed = unnamed_files_wanted();
    fd_ = unnamed ? ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PRIVATE) : -1;
    if (fd_ < 0 && (!unnamed || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < NAME_TRIES && fd_ < 0; ++attempt) {
            temp_ = fresh_temp_name(base_);
            fd_ = ::openat(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        named_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        error = cannot_errno("write", final_, errno);
        discard();
        return false;
    }
    // Held while this process lives: what tells a later run that the file
    // is not left over.
    ::flock(fd_, LOCK_EX | LOCK_NB);
    if (::fchmod(fd_, mode) != 0) {
        error = cannot_errno("write", final_, errno);
        discard();
        return false;
    }
    return true;
}

std::string output_file::descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

bool output_file::append(const char* data, std::size_t size, std::string& error) {
    std::size_t written = 0;
    if (!write_all(fd_, data, size, written)) {
        error = cannot_errno("write", final_, errno);
        return false;
    }
    return true;
}

bool output_file::flush(std::string& error) {
    if (flushed_) return true;
    if (::fsync(fd_) != 0) {
        error = cannot_errno("write", final_, errno);
        return false;
    }
    flushed_ = true;
    return true;
}

bool output_file::put_in_place(std::string& error) {
    stop_signals_held hold;
    if (!flush(error)) return false;
    mode_t ignored_mode;
    if (!check_final_name(dir_fd_, base_, final_, ignored_mode, error)) return false;
    if (!named_) {
        // The unnamed file gets a hidden name of its own first: a name
        // cannot be replaced by a link in one step.
        const std::string self = descriptor_path();
        for (int attempt = 0; attempt < NAME_TRIES && !named_; ++attempt) {
            temp_ = fresh_temp_name(base_);
            if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT && ::linkat(fd_, "", dir_fd_, temp_.c_str(), AT_EMPTY_PATH) == 0)) {
                named_ = true;
            } else if (errno != EEXIST) {
                error = cannot_errno("write", final_, errno);
                return false;
            }
        }
        if (!named_) {
            error = cannot_errno("write", final_, EEXIST);
            return false;
        }
    }
    struct stat mine, named;
    if (::fstat(fd_, &mine) != 0 || ::fstatat(dir_fd_, temp_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(mine, named)) {
        // Someone else's file under the temporary name is left alone.
        named_ = false;
        error = cannot("write", final_, "its temporary file was removed or replaced");
        return false;
    }
    if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) != 0) {
        error = cannot_errno("write", final_, errno);
        return false;
    }
    named_ = false;
    const int closed = ::close(fd_);
    const int failure = errno;
    fd_ = -1;
    // The new name reaches storage too, where the directory can be flushed.
    ::fsync(dir_fd_);
    close_all();
    if (closed != 0 && failure != EINTR) {
        error = cannot_errno("write", final_, failure);
        return false;
    }
    return true;
}

void output_file::discard() {
    if (named_ && fd_ >= 0 && dir_fd_ >= 0) {
        // Only if the name still leads to this file.
        struct stat mine, named;
        if (::fstat(fd_, &mine) == 0 && ::fstatat(dir_fd_, temp_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(mine, named))
            ::unlinkat(dir_fd_, temp_.c_str(), 0);
    }
    named_ = false;
    close_all();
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
