// The one writer of every output file but the snapshot files (which are
// appended to in place, see output/snapshot.h).
//
// An output_file checks its final name before anything is written: a name
// that does not exist yet or a regular file is fine; a symbolic link, a
// directory, a FIFO, a device or a socket is refused with a message naming
// it, and nothing is ever opened through the name, so nothing waits. The
// content goes to a temporary file made in the final name's directory and
// kept open by descriptor for the whole run: an unnamed file (O_TMPFILE)
// where the file system has them, else a hidden name carrying the process
// id, locked while the process lives. A library that opens files by name is
// given descriptor_path(), which opens this very file and no other. Every
// write is checked; put_in_place() flushes the file to storage, gives it a
// hidden name if it has none, checks that the name still leads to this
// file and renames it over the final name. The file gets the mode of the
// file it replaces (0666 less the umask for a new one). Until then the
// final name keeps what it held; a file never put in place goes with the
// object, and one left by a killed process is removed by the next writer
// of the same name once its process is gone. Messages name the final
// path, never the temporary one.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Writes everything or fails with errno set (EINTR is retried); written
// counts the bytes that got out.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written);

// The permissions a new file gets from open(..., 0666): 0666 less the umask.
mode_t new_file_mode();

// How temporary files are made: unnamed where the system allows, or always
// with hidden names, as on a file system without unnamed files (for the
// tests of that case).
enum class temporary_files { unnamed_where_possible, named };
void set_temporary_files(temporary_files kind);

// "a symbolic link", "a FIFO", "a device", "a socket", "a directory".
const char* file_kind(mode_t mode);

// Whether an output_file may replace `path` (missing or a regular file);
// false with the message create() would give otherwise. For names whose
// file is made later in the run.
bool check_output_name(const std::string& path, std::string& error);

// Makes the directory `dir` and those above it as needed; false with the
// reason when it cannot be made or something else has its name.
bool make_directory(const std::string& dir, std::string& error);

class output_file {
public:
    output_file() = default;
    ~output_file();  // discards a file never put in place
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Checks the final name and makes the temporary file.
    bool create(const std::string& final_path, std::string& error);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& final_path() const { return final_; }
    // A name that opens the temporary file itself, whatever happens to the
    // names in its directory meanwhile.
    std::string descriptor_path() const;

    // Appends the bytes in full, or fails.
    bool append(const char* data, std::size_t size, std::string& error);

    // Flushes the file to storage; put_in_place does it too when not done.
    bool flush(std::string& error);
    // Puts the file under its final name and closes it. A name that has
    // become something other than a regular file meanwhile is refused.
    bool put_in_place(std::string& error);

    // Closes and forgets the temporary file; the final name is left as it
    // was.
    void discard();

private:
    void close_all();

    int fd_ = -1;
    int dir_fd_ = -1;
    bool named_ = false;    // the temporary file has a name (temp_)
    bool flushed_ = false;
    std::string final_;     // the name given
    std::string base_;      // its last component, in the directory of dir_fd_
    std::string temp_;      // the hidden name in that directory, when named_
};

// Flushes standard output; false with a message when something written to
// it did not get out (a full disk, /dev/full, a closed pipe).
bool close_standard_output(std::string& error);

// Keeps the reason of a failed write to standard output for
// close_standard_output (the stream forgets it once the failed data are
// dropped); call right after a flush of stdout that returned EOF.
void note_standard_output_failure();
