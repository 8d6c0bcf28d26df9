// Continuing the outputs of a stopped run.
//
// A CSV is a table whose rows begin with the frame number, one frame's
// rows after another's. What the file holds is kept up to the rows of its last frame, which are
// left out, together with a line cut short (a run killed while writing):
// that frame is written again whole, so a frame is never left with part of
// its rows whatever stopped the run. The writer then writes the kept text
// and goes on from the first frame it does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct csv_continuation {
    bool found = false;      // the file was there, with the header
    std::string kept;        // the header and the rows kept, to write again
    std::uint64_t next = 1;  // the first frame whose rows are to be written
};

// Reads `path`, which must be missing, empty or begin with `header` (its
// lines, with their line ends). False with one line in error when it cannot
// be read or holds something else.
bool read_csv_continuation(const std::string& path, const std::string& header, csv_continuation& out,
                           std::string& error);

// Whether the regular file `path` ends with the size bytes at text (a
// snapshot block the stopped run wrote last); false when it cannot be read.
bool file_ends_with(const std::string& path, const char* text, std::size_t size);
