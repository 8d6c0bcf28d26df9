// Sparse multi-order-parameter phase-field model of normal grain growth on a
// periodic grid, and the writer of its frames.
//
// Every grain has its own order parameter eta_g, 1 inside the grain and 0
// far from it. The free energy density is
//
//   f = sum_g (-a/2 eta_g^2 + b/4 eta_g^4) + g sum_{g<h} eta_g^2 eta_h^2
//       + kappa/2 sum_g |grad eta_g|^2
//
// and each eta_g follows the Allen-Cahn equation
//
//   d eta_g / dt = -L (-a eta_g + b eta_g^3 + 2 g eta_g sum_{h != g} eta_h^2
//                      - kappa lap eta_g),
//
// stepped with explicit Euler on a grid of unit spacing and the 7-point
// Laplacian. A point keeps only the order parameters above a small
// threshold, at most MAX_ENTRIES of them, as (grain id, value) pairs in
// ascending id order: exactly the entries a frame line holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class worker_pool;

namespace phasefield {

inline constexpr int MAX_ENTRIES = 14;

struct grid_size {
    int nx = 64, ny = 64, nz = 64;
    int points() const { return nx * ny * nz; }
};

struct model_parameters {
    double a = 1.0;  // double-well coefficients
    double b = 1.0;
    double g = 1.5;           // grain-grain interaction; 1.5 makes the boundary profile symmetric
    double kappa = 0.5;       // gradient energy coefficient
    double mobility = 0.5;    // L
    double dt = 0.25;         // time step
    double threshold = 1e-4;  // values at or below this are dropped from a point's list
};

// The field: per point, a count and that many (id, value) pairs, packed.
// Each task of a step packs its points into its own region of the arrays,
// MAX_ENTRIES slots per point, so tasks never share where they write.
struct sparse_field {
    std::vector<std::uint8_t> count;
    std::vector<std::int32_t> start;  // first slot of the point's entries
    std::vector<std::int32_t> id;
    std::vector<double> value;
};

class simulation {
public:
    // Voronoi start: `grains` seeds at random positions (from `seed`), ids
    // 1..grains; a point gets the value 1 for its nearest seed under the
    // periodic distance (the lower id on a tie).
    simulation(grid_size grid, const model_parameters& parameters, int grains, std::uint64_t seed, worker_pool& pool);

    // One explicit Euler step of the whole field.
    void step();

    const grid_size& grid() const { return grid_; }
    const model_parameters& parameters() const { return parameters_; }
    long steps_done() const { return steps_; }
    int tasks() const { return static_cast<int>(task_start_.size()) - 1; }
    int task_begin(int task) const { return task_start_[task]; }
    int task_end(int task) const { return task_start_[task + 1]; }

    int count(int point) const { return now_.count[point]; }
    const std::int32_t* ids(int point) const { return now_.id.data() + now_.start[point]; }
    const double* values(int point) const { return now_.value.data() + now_.start[point]; }

    // False once a value has left the range the model allows (the step is
    // too long for the parameters); the field is then meaningless.
    bool stable() const { return stable_; }

    // For the tasks of a step; not for callers.
    void update_points(int task);

private:
    void seed_voronoi(int grains, std::uint64_t seed);

    grid_size grid_;
    model_parameters parameters_;
    worker_pool& pool_;
    std::vector<int> task_start_;  // task t covers points [task_start_[t], task_start_[t+1])
    std::vector<std::uint8_t> task_unstable_;
    sparse_field now_, next_;
    long steps_ = 0;
    bool stable_ = true;
};

// How the values of a frame are written.
enum class number_form { exponent, fixed, general };  // %.6e, %f, %g

// Writes one value in `form` to `out` (room for 64 bytes); returns its
// length, or 0 when the text reads as zero, in which case the entry is left
// out of the line.
int format_value(double value, number_form form, char* out);

// Writes and keeps the text of frames, one piece per task of the field.
class frame_writer {
public:
    explicit frame_writer(worker_pool& pool) : pool_(pool) {}

    // Formats the current field of `sim` as a frame at `time`.
    void format(const simulation& sim, double time, number_form form);

    // The pieces of the last formatted frame, in file order.
    int pieces() const { return static_cast<int>(pieces_.size()); }
    const std::string& piece(int p) const { return pieces_[p]; }

    // Writes the pieces to `file`; false when a write fails.
    bool write(std::FILE* file) const;

    // For the tasks of format(); not for callers.
    void format_task(int task);

private:
    worker_pool& pool_;
    std::vector<std::string> pieces_;  // [0]: the time line, then one per task
    const simulation* sim_ = nullptr;
    number_form form_ = number_form::exponent;
};

// The command line of the phasefield program.
struct run_options {
    grid_size grid;
    model_parameters parameters;
    int grains = 2000;
    std::uint64_t seed = 1;
    std::vector<double> times;  // output times, increasing
    int threads = 0;            // 0: one per core
    number_form form = number_form::exponent;
    std::string output_path = "-";  // "-": standard output
    bool report = false;            // figures of every frame on standard error
    double fit_from = 60.0;         // the report's growth fit takes the frames from this time on
    bool show_help = false;
};

// Parses argv[1..argc); on failure returns false with a one-line reason.
bool parse_run_args(int argc, const char* const* argv, run_options& options, std::string& error);

// The step at which each output time falls; false with a reason when a time
// is not a whole number of steps.
bool output_steps(const run_options& options, std::vector<long>& steps, std::string& error);

// Usage text, ending with a line feed.
const char* run_usage();

}  // namespace phasefield
