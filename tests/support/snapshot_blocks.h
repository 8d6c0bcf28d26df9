// Snapshot blocks as tests compare them: the block as its format defines
// it, and the pieces a writer makes of one.
#pragma once

#include "output/number_text.h"
#include "output/snapshot.h"

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// The block as its format defines it, value after value on one thread.
inline std::string reference_block(double time, const std::vector<double>& sums) {
    char field[EXPONENT_TEXT_MAX];
    std::string block(field, format_exponent(time, field));
    block += " \r\n";
    for (double v : sums) {
        block.append(field, format_exponent(v, field));
        block += "  ";
    }
    return block + "\r\n";
}

// The faults that make a writer's pieces hold `piece_points` values (0: the
// writer's own size).
inline snapshot_faults in_pieces(std::size_t piece_points) {
    snapshot_faults faults;
    faults.piece_points = piece_points;
    return faults;
}

// The pieces the writer formats of a block (start_block, next_piece), in order.
inline std::vector<std::string> block_pieces(snapshot_writer& writer, double time, const std::vector<double>& sums) {
    std::vector<std::string> pieces;
    writer.start_block(time, sums.data());
    const char* text;
    for (std::size_t size; (size = writer.next_piece(&text)) > 0;) pieces.emplace_back(text, size);
    return pieces;
}

}  // namespace test_support
