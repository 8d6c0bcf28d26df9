// The boundary between the program and the plot module (gv_plot_module.so),
// which alone links the plotting and minimisation libraries. The program
// loads it when a run asks for a plot (output/coarsening_plot.cpp); the
// module draws into a stream the program has made and checks.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/grain_records.h"
#include "output/coarsening_plot.h"

// What the module takes from the program: the plain computations both sides
// share, so that the drawn figures are the ones the program writes out.
struct plot_program_services {
    line_fit (*fit_line)(const std::vector<double>& x, const std::vector<double>& y);
    void (*merge_bins)(const radius_histogram& histogram, std::vector<merged_bin>& bins);
};

struct plot_module {
    // The growth exponent fit (fit_growth_exponent).
    growth_fit (*fit_growth_exponent)(const std::vector<double>& t, const std::vector<double>& r);
    // Draws the four panels into `file`, a stream the program has made,
    // in `format`, with the run's growth fit. Returns without a reason: the
    // program checks the file. The plotting library may close the stream.
    void (*draw)(std::FILE* file, plot_format format, const coarsening_record& record, const growth_fit& growth);
};

using plot_module_entry = const plot_module* (*)(const plot_program_services* program);
inline constexpr const char PLOT_MODULE_ENTRY[] = "gv_plot_module";
inline constexpr const char PLOT_MODULE_FILE[] = "gv_plot_module.so";
