// Output files that a failure never leaves half written under their name.
//
// An output_file is created under a fresh temporary name in the directory
// of its final name (exclusively, with an unpredictable name, never through
// a link), written, and renamed over the final name. Writers that stream
// (the statistics CSV) put the file in place as soon as it is created and
// then append whole records, each one either written in full or cut back
// out. Every write, the rename and the close are checked; messages name
// the final path, never the temporary one.
//
// Where the final name is a symbolic link to a regular file, the file it
// points to is replaced and the link stays. Where it names something that
// is not a regular file (a device such as /dev/null, a FIFO), the output
// is written to it directly: there is nothing to rename.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Writes everything or fails with errno set (EINTR is retried); written
// counts the bytes that got out.
bool write_all(int fd, const char* data, std::size_t size, std::size_t& written);

// The permissions a new file gets from open(..., 0666): 0666 less the umask.
mode_t new_file_mode();

class output_file {
public:
    output_file() = default;
    ~output_file();  // removes a temporary file never put in place
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the temporary file for `final_path`. `suffix` ends the
    // temporary name (so that a writer choosing a format by the name's
    // ending sees the final one).
    bool create(const std::string& final_path, std::string& error, const std::string& suffix = "");

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Where a writer that opens files by name writes; it must not replace
    // the file (put_in_place checks).
    const std::string& write_path() const { return direct_ ? final_ : temp_; }
    const std::string& final_path() const { return final_; }
    // True when the final name is written directly (not a regular file).
    bool direct() const { return direct_; }

    // Appends the bytes in full, or cuts the file back to where it was
    // before them and fails.
    bool append(const char* data, std::size_t size, std::string& error);

    // Renames the temporary file over the final name; the file stays open
    // for further appends. Fails, removing the temporary file, when the
    // temporary name no longer holds this file or the rename fails.
    bool put_in_place(std::string& error);

    // Closes the file, checking the close; a temporary file not yet put in
    // place is removed. Nothing to do when not open.
    bool close(std::string& error);

    // Closes and removes a temporary file not yet put in place; the final
    // name is left as it was.
    void discard();

private:
    int fd_ = -1;
    bool direct_ = false;
    bool placed_ = false;
    off_t whole_ = 0;     // bytes of whole records written so far
    std::string final_;   // the name given
    std::string target_;  // the name renamed over: final_, or what its link points to
    std::string temp_;
};

// Flushes standard output; false with a message when something written to
// it did not get out (a full disk, /dev/full, a closed pipe).
bool close_standard_output(std::string& error);

// Keeps the reason of a failed write to standard output for
// close_standard_output (the stream forgets it once the failed data are
// dropped); call right after a flush of stdout that returned EOF.
void note_standard_output_failure();
