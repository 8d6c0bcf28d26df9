// Demo frame generator: synthetic grain-growth frames for the 64^3 grid.
//
// The structure is a periodic set of grains grown from random seeds, with
// diffuse boundaries a few cells wide. Every point gets 1 to 3 entries
// (grain id, value) whose values sum to exactly 1 in their decimal form, so
// the sum of squares is 1 inside a grain and lower on boundaries. Grains
// shrink and vanish as time grows, and their neighbours take their place.
// Output depends only on the options: the same options give the same bytes.
//
// Text layout: the frame time on its own line, then one line per point in
// i, j, k order (k fastest): "count id value id value ...", single blanks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr int GEN_MAX_GRAINS = 4000;  // beyond this grains are thinner than their boundaries

struct generator_options {
    std::uint64_t seed = 1;
    int grains = 400;  // grains at time 0, before any has vanished
    int frames = 31;   // used when times is empty
    double time_start = 0.0;
    double time_step = 10.0;
    std::vector<double> times;  // explicit frame times; overrides the three above
    bool crlf = false;          // CR LF line ends instead of LF
};

// The times of the frames the options describe, in output order.
std::vector<double> frame_times(const generator_options& options);

// Appends the frame at `time` to `out`.
void append_generated_frame(const generator_options& options, double time, std::string& out);

// Returns the frame at `time` as text.
std::string generated_frame_text(const generator_options& options, double time);

// Writes every frame of the options to `file`; false when a write fails.
bool write_frames(const generator_options& options, std::FILE* file);

// The command line of gen_frames.
struct generator_command {
    generator_options options;
    std::string output_path;  // empty: standard output
    bool show_help = false;
};

// Parses argv[1..argc); on failure returns false with a one-line reason.
bool parse_generator_args(int argc, const char* const* argv, generator_command& command, std::string& error);

// Usage text of gen_frames, ending with a line feed.
const char* generator_usage();
