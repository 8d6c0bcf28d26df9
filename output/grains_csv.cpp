/*
 * Turns grain, lifetime and boundary records into CSV text appended to a string the caller owns;
 * nothing here opens or writes a file. Each table pairs a header function with an append function,
 * and the two agree only through the order of their columns, so a column added to one must be
 * added at the same place in the other. Rows are built in a fixed stack buffer through a moving
 * write pointer and then appended by length. Quantities are converted by the output_units argument
 * just before they are printed.
 */
#include "output/grains_csv.h"

#include <charconv>
#include <cmath>

#include "output/stats_csv.h"

const char GRAINS_CSV_HEADER[] =
    "frame,time,grain,volume,radius,centroid_i,centroid_j,centroid_k,neighbours,boundary_faces\n";

namespace {

// The header with each name as a grid of `dimensions` calls it.
std::string header_for(const char* header, int dimensions) {
    // A name is emitted only when a comma or line end follows it, so a header without its final
    // newline would lose its last column.
    std::string text;
    std::string name;
    for (const char* c = header; *c != '\0'; ++c) {
        if (*c == ',' || *c == '\n') {
            text += measure_name(name, dimensions) + *c;
            name.clear();
        } else {
            name += *c;
        }
    }
    return text;
}

// Longest row: two 20-digit integers, a signed id, three more integers and
// five reals of at most 24 characters, and the separators.
constexpr std::size_t ROW_MAX = 256;

// Returns the position after the text, with no terminating zero. The 32 is only the limit given to
// to_chars: the caller must ensure that much room.
template <class T>
char* put(char* at, T value) {
    return std::to_chars(at, at + 32, value).ptr;
}

// "frame,time," into `out` (64 chars at least); returns its length.
std::size_t frame_prefix(char* out, std::uint64_t frame_number, double time) {
    char* p = put(out, frame_number);
    *p++ = ',';
    p = put(p, time);
    *p++ = ',';
    return static_cast<std::size_t>(p - out);
}

// A grain's measure in points, written in `units`: an integer as long as
// the unit is one point.
char* put_measure(char* at, std::uint32_t points, double factor) {
    // The integer branch also fixes the form of the text: 100000 points print as 100000, whereas
    // the same value as a double would take the shorter 1e+05.
    return factor == 1.0 ? put(at, points) : put(at, points * factor);
}

}  // namespace

std::string grains_csv_header(int dimensions) { return header_for(GRAINS_CSV_HEADER, dimensions); }

void append_grain_rows(std::string& out, std::uint64_t frame_number, double time,
                       const std::vector<grain_row>& grains, const output_units& units) {
    char row[ROW_MAX];
    char prefix[64];
    // Frame and time are the same for the whole call, so their text is made once and copied before
    // each row.
    const std::size_t prefix_length = frame_prefix(prefix, frame_number, units.time(time));
    for (const grain_row& g : grains) {
        char* at = row;
        at = put(at, g.id);
        *at++ = ',';
        at = put_measure(at, g.volume, units.measure_factor());
        *at++ = ',';
        at = put(at, units.length(g.radius));
        for (double c : g.centroid) {
            *at++ = ',';
            // The comma is already written, so an undefined coordinate leaves its field empty and
            // later columns stay in place.
            if (!std::isnan(c)) at = put(at, units.length(c));
        }
        *at++ = ',';
        at = put(at, g.neighbours);
        *at++ = ',';
        at = put(at, g.boundary_faces);
        *at++ = '\n';
        out.append(prefix, prefix_length);
        out.append(row, static_cast<std::size_t>(at - row));
    }
}

namespace {

const char LIFETIMES_CSV_HEADER[] =
    "grain,first_frame,first_time,last_frame,last_time,vanished,largest_volume,last_volume,last_neighbours\n";
const char BOUNDARIES_CSV_HEADER[] = "frame,time,grain_a,grain_b,area\n";

}  // namespace

std::string lifetimes_csv_header(int dimensions) { return header_for(LIFETIMES_CSV_HEADER, dimensions); }

// These rows carry no frame prefix, since each spans several frames. With a last_frame of 100, a
// grain last seen in frame 80 gets vanished 1, and one seen in frame 100 gets 0.
void append_lifetime_rows(std::string& out, const std::vector<grain_lifetime>& lifetimes, std::uint64_t last_frame,
                          const output_units& units) {
    char row[ROW_MAX];
    const double factor = units.measure_factor();
    for (const grain_lifetime& g : lifetimes) {
        char* at = row;
        at = put(at, g.id);
        *at++ = ',';
        at = put(at, g.first_frame);
        *at++ = ',';
        at = put(at, units.time(g.first_time));
        *at++ = ',';
        at = put(at, g.last_frame);
        *at++ = ',';
        at = put(at, units.time(g.last_time));
        *at++ = ',';
        *at++ = g.last_frame < last_frame ? '1' : '0';
        *at++ = ',';
        at = put_measure(at, g.largest_volume, factor);
        *at++ = ',';
        at = put_measure(at, g.last_volume, factor);
        *at++ = ',';
        at = put(at, g.last_neighbours);
        *at++ = '\n';
        out.append(row, static_cast<std::size_t>(at - row));
    }
}

std::string boundaries_csv_header(int dimensions) { return header_for(BOUNDARIES_CSV_HEADER, dimensions); }

void append_boundary_rows(std::string& out, std::uint64_t frame_number, double time,
                          const std::vector<grain_boundary>& boundaries, const output_units& units) {
    char row[ROW_MAX];
    char prefix[64];
    const std::size_t prefix_length = frame_prefix(prefix, frame_number, units.time(time));
    // Boundaries scale by their own factor, not the one used for volumes.
    const double factor = units.boundary_factor();
    for (const grain_boundary& b : boundaries) {
        char* at = row;
        at = put(at, b.low);
        *at++ = ',';
        at = put(at, b.high);
        *at++ = ',';
        // As in put_measure, a factor of exactly 1 keeps the face count in integer form.
        at = factor == 1.0 ? put(at, b.faces) : put(at, b.faces * factor);
        *at++ = '\n';
        out.append(prefix, prefix_length);
        out.append(row, static_cast<std::size_t>(at - row));
    }
}
