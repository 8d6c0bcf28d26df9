// Writes the outputs of the per-grain side for two hand-made frames on a
// 6 x 4 x 3 grid through the run's statistics recorder: the export (every
// frame), the grain table and the statistics CSV, into the directory given,
// in grid units or in those of a spacing and a time scale given after it.
// field_export_check.py builds the same frames and checks what was written;
// with "cell" after DIR the export is cell-centred (field_export_cell_check.py).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/sums.h"
#include "tests/support/store_fill.h"
#include "runtime/command_line.h"
#include "runtime/stats_recorder.h"

namespace {

// The frames, as the check script defines them too: point (i, j, k) of
// frame f has (i + 2j + 3k + f) mod 4 entries; entry s has the id
// ((7i + 3j + 5k + 11s + f) mod 6) - 1 and the value
// (((i + 1)(s + 2) + jk + f) mod 7) / 7, so that -1 is an id, values tie
// and some points have none.
void fill(frame_store& store, int f) {
    store.frame_time = 60.0 + f;
    test_support::fill_in_order(store, [f](int i, int j, int k, auto add) {
        const int count = (i + 2 * j + 3 * k + f) % 4;
        for (int s = 1; s <= count; ++s)
            add((7 * i + 3 * j + 5 * k + 11 * s + f) % 6 - 1, (((i + 1) * (s + 2) + j * k + f) % 7) / 7.0);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const bool cell = argc == 3 && std::string(argv[2]) == "cell";
    if (argc != 2 && argc != 4 && !cell) {
        std::fprintf(stderr, "usage: field_export_fixture DIR [SPACING TIME_SCALE | cell]\n");
        return 2;
    }
    const std::string dir = argv[1];
    run_options run;
    run.grid = grid_size{6, 4, 3};
    run.frame_files = {"first.txt", "second.txt"};
    run.export_path = dir + "/fields.h5";
    run.export_all_frames = true;
    run.export_cell_centred = cell;
    run.grains_csv = dir + "/grains.csv";
    run.stats_csv = dir + "/stats.csv";
    if (argc == 4) {
        run.spacing = std::strtod(argv[2], nullptr);
        run.time_scale = std::strtod(argv[3], nullptr);
        run.units_given = true;
    }
    stats_options options = stats_options_for(run, "test 1.0");

    frame_store store(run.grid);
    std::vector<double> sums(store.points());
    stats_recorder recorder;
    std::string error;
    if (!recorder.begin(options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    for (int f = 0; f < 2; ++f) {
        fill(store, f);
        sum_squares(store, sums.data());
        if (!recorder.record_frame(store, sums.data(), f == 0, 60.0, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    if (!recorder.end(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
