/*
 * Turns the grains of one frame into CSV text at the end of a string the caller owns. The frame
 * number and time are the same in every row, so they are formatted once and copied in front of
 * each grain's own fields.
 */
#include "output/grains_csv.h"

#include <charconv>
#include <cmath>

const char GRAINS_CSV_HEADER[] =
    "frame,time,grain,volume,radius,centroid_i,centroid_j,centroid_k,neighbours,boundary_faces\n";

namespace {

// Longest row: two 20-digit integers, a signed id, three more integers and
// five reals of at most 24 characters, and the separators.
constexpr std::size_t ROW_MAX = 256;

template <class T>
char* put(char* at, T value) {
    // The limit is 32 characters past `at`, not the end of the buffer, so a new column needs
    // ROW_MAX checked again.
    return std::to_chars(at, at + 32, value).ptr;
}

}  // namespace

void append_grain_rows(std::string& out, std::uint64_t frame_number, double time,
                       const std::vector<grain_row>& grains) {
    char row[ROW_MAX];
    char prefix[64];
    char* p = put(prefix, frame_number);
    *p++ = ',';
    p = put(p, time);
    *p++ = ',';
    const std::size_t prefix_length = static_cast<std::size_t>(p - prefix);
    for (const grain_row& g : grains) {
        char* at = row;
        at = put(at, g.id);
        *at++ = ',';
        at = put(at, g.volume);
        *at++ = ',';
        at = put(at, g.radius);
        for (double c : g.centroid) {
            *at++ = ',';
            // A NaN writes nothing after its comma, which keeps the column count; to_chars would
            // write "nan".
            if (!std::isnan(c)) at = put(at, c);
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
