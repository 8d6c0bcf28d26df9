/*
 * Builds synthetic grain fields on a periodic grid and turns them into frame text. A grain_model
 * draws position, id, vanish time and reach of its grains once from the seed; build_frame then
 * recomputes every point for one time from those constants, so a frame does not depend on the
 * frames built before it. Within a frame, work goes from the living grains to a short candidate
 * list per block and from there to at most three entries per point. write_frame reads those
 * points, so it must follow build_frame for the same time, and it formats them into a text_sink
 * that serves a file or a string. The command-line parsing at the end only fills the options that
 * drive all this.
 */
#include "tools/frame_generator.h"
#include "tools/random_bits.h"
#include "tools/tool_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

namespace {

constexpr int EDGE = 64;  // grid edge, periodic
constexpr double EDGE_LENGTH = EDGE;
constexpr double HALF_EDGE = EDGE_LENGTH / 2;
constexpr int POINTS = EDGE * EDGE * EDGE;
constexpr int BLOCK = 4;  // points share candidate grains per block
constexpr int BLOCKS_PER_EDGE = EDGE / BLOCK;
// Farthest a block's point lies from the block centre.
constexpr double BLOCK_RADIUS = (BLOCK - 1) / 2.0 * 1.7320508075688772;

constexpr double HALF_WIDTH = 3.0;         // boundary reaches this far into each grain
constexpr double COARSENING_TIME = 100.0;  // grain count falls as 1 / (1 + t / this)
constexpr double SHRINK_TIME = 30.0;       // a grain shrinks this long before it vanishes
constexpr int ID_SPAN = 1000000;           // ids are spread over 1..about this

// Raising this takes more than a new number: fill_point adds up exactly two neighbour weights, and
// write_frame prints the count as a single digit.
constexpr int MAX_POINT_ENTRIES = 3;
constexpr int VALUE_SCALE = 1000000;  // values are whole millionths
constexpr std::size_t SINK_BUFFER_BYTES = std::size_t{1} << 22;
// A point line stays far below this: one digit, three pairs of a 7-digit id and an 8-character
// value with their blanks, and CR LF give 1 + 3 * 17 + 2 = 54 bytes.
constexpr std::size_t MAX_LINE_BYTES = 256;

constexpr double FAR_AWAY = std::numeric_limits<double>::infinity();

// Nearest periodic image of a difference: d - EDGE * round(d / EDGE). Adding
// and taking away 1.5 * 2^52 rounds to an integer without a branch or a call,
// so loops over many grains vectorise.
double wrap(double d) {
    // At this magnitude neighbouring doubles are 1 apart, so the addition itself drops the
    // fraction. It relies on round-to-nearest and on the compiler not cancelling the two steps, as
    // value-changing floating-point options would allow. For d = 40, 0.625 turns round to 1 and
    // the result is -24; for d = -50 the turns are -1 and the result is 14.
    constexpr double ROUNDER = 6755399441055744.0;
    const double turns = (d * (1.0 / EDGE_LENGTH) + ROUNDER) - ROUNDER;
    return d - turns * EDGE_LENGTH;
}

double periodic_distance(double ax, double ay, double az, double bx, double by, double bz) {
    const double dx = wrap(ax - bx), dy = wrap(ay - by), dz = wrap(az - bz);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Offsets, distances and levels of one point to every candidate grain.
void level_pass(int i, int j, int k, int count, const double* __restrict x, const double* __restrict y,
                const double* __restrict z, const double* __restrict lead, double* __restrict out_dx,
                double* __restrict out_dy, double* __restrict out_dz, double* __restrict out_dist,
                double* __restrict out_level) {
    const double px = i, py = j, pz = k;
    for (int c = 0; c < count; ++c) {
        const double dx = wrap(px - x[c]), dy = wrap(py - y[c]), dz = wrap(pz - z[c]);
        out_dx[c] = dx;
        out_dy[c] = dy;
        out_dz[c] = dz;
        out_dist[c] = std::sqrt(dx * dx + dy * dy + dz * dz);
        out_level[c] = out_dist[c] + lead[c];
    }
}

struct grain {
    double x, y, z;
    std::int32_t id;
    double vanish_time;
    // Also the lead the grain has gained by the moment it vanishes; 0 for a grain that none
    // outlives.
    double reach;  // distance to the nearest grain that outlives this one
};

// Slot 0 holds the owning grain, the later slots its neighbours by falling weight. Only the first
// count slots are meaningful: the rest may still hold values from an earlier frame.
struct point_entries {
    int count;
    std::int32_t id[MAX_POINT_ENTRIES];
    int millionths[MAX_POINT_ENTRIES];
};

// Grains of one frame are an additively weighted partition: a point belongs to
// the grain with the least distance-plus-lead. A dying grain's lead grows from
// 0 to its reach, so it shrinks smoothly to nothing while neighbours move in.
class grain_model {
public:
    explicit grain_model(const generator_options& options);
    void build_frame(double time);
    const point_entries& at(int point) const { return points_[point]; }

private:
    void place_grains(std::uint64_t seed, int count);
    void measure_reaches();
    void choose_living(double time);
    void fill_block(int bi, int bj, int bk);
    void fill_point(int i, int j, int k, int candidate_count, point_entries& out);

    // Fixed after construction; all frames are derived from it.
    std::vector<grain> grains_;
    // Grains alive in the current frame, as parallel arrays.
    std::vector<double> live_x_, live_y_, live_z_, live_lead_;
    // Indexed like the live_ arrays above: one index names the same grain in all of them until the
    // next choose_living.
    std::vector<std::int32_t> live_id_;
    // Scratch for one block and one point; sized once for every grain.
    std::vector<int> candidates_;
    // Indexed by position in candidates_, not by living grain; candidates_ leads back to the live_
    // arrays.
    std::vector<double> cand_x_, cand_y_, cand_z_, cand_lead_;
    std::vector<double> cand_dx_, cand_dy_, cand_dz_, cand_dist_, cand_level_;
    std::unique_ptr<point_entries[]> points_;
};

// The grains must all be placed before reaches are measured, since a reach compares vanish times
// across the whole set. The live_ arrays are filled by push_back and need only capacity, while the
// cand_ arrays are written by index and need their full size.
grain_model::grain_model(const generator_options& options) : points_(std::make_unique<point_entries[]>(POINTS)) {
    const int count = std::clamp(options.grains, 1, GEN_MAX_GRAINS);
    place_grains(options.seed, count);
    measure_reaches();
    for (auto* v : {&live_x_, &live_y_, &live_z_, &live_lead_}) v->reserve(count);
    live_id_.reserve(count);
    candidates_.reserve(count);
    for (auto* v :
         {&cand_x_, &cand_y_, &cand_z_, &cand_lead_, &cand_dx_, &cand_dy_, &cand_dz_, &cand_dist_, &cand_level_})
        v->resize(count);
}

// The order of the draws is part of the output: adding, removing or swapping one changes every
// later grain for the same seed.
void grain_model::place_grains(std::uint64_t seed, int count) {
    random_bits random(seed);
    // Each grain draws its id from its own range, so ids cannot collide as long as below(n) stays
    // under n. With 400 grains the stride is 2500: grain 0 gets 1..2500, grain 1 gets 2501..5000,
    // and the last range ends at 1000000.
    const int id_stride = std::max(1, ID_SPAN / count);
    grains_.resize(count);
    int longest_lived = 0;
    double longest_draw = 0.0;
    for (int g = 0; g < count; ++g) {
        grain& gr = grains_[g];
        gr.x = random.open_unit() * EDGE_LENGTH;
        gr.y = random.open_unit() * EDGE_LENGTH;
        gr.z = random.open_unit() * EDGE_LENGTH;
        gr.id = 1 + g * id_stride + static_cast<std::int32_t>(random.below(id_stride));
        // A draw of 0.5 gives a vanish time of 100 and a draw of 0.8 gives 25. The draw must not
        // be 0, which would divide by zero.
        const double draw = random.open_unit();
        // P(vanish_time > t) = 1 / (1 + t / COARSENING_TIME)
        gr.vanish_time = COARSENING_TIME * (1.0 / draw - 1.0);
        if (draw > longest_draw) {
            longest_draw = draw;
            longest_lived = g;
        }
    }
    grains_[longest_lived].vanish_time = FAR_AWAY;  // one grain always remains
}

// Compares all pairs of grains, so the cost grows with the square of their number; it runs once
// per model, not per frame.
void grain_model::measure_reaches() {
    for (grain& gr : grains_) {
        double nearest = FAR_AWAY;
        for (const grain& other : grains_) {
            if (other.vanish_time > gr.vanish_time)
                nearest = std::min(nearest, periodic_distance(gr.x, gr.y, gr.z, other.x, other.y, other.z));
        }
        // A grain that none outlives gets 0 instead of infinity, because choose_living multiplies
        // the reach by a progress of 0 and infinity times 0 is NaN.
        gr.reach = nearest != FAR_AWAY ? nearest : 0.0;
    }
}

// Rebuilds the live_ arrays for one time. The grain with an infinite vanish time passes at every
// finite time, so the later steps can count on at least one living grain.
void grain_model::choose_living(double time) {
    live_x_.clear();
    live_y_.clear();
    live_z_.clear();
    live_lead_.clear();
    live_id_.clear();
    for (const grain& gr : grains_) {
        if (!(time < gr.vanish_time)) continue;
        // A grain vanishing at 100 starts to shrink at 70, so at time 80 its progress is 1/3. With
        // a vanish time below SHRINK_TIME it is already partly shrunk at time 0. An infinite
        // vanish time gives minus infinity, which the clamp turns into 0.
        const double progress = (time - (gr.vanish_time - SHRINK_TIME)) / SHRINK_TIME;
        live_x_.push_back(gr.x);
        live_y_.push_back(gr.y);
        live_z_.push_back(gr.z);
        // At full progress the lead equals the distance to a longer-lived grain. By the triangle
        // inequality that grain, if it has no lead itself, then has a level at least as low
        // everywhere, so removing the dying one causes no jump.
        live_lead_.push_back(gr.reach * std::clamp(progress, 0.0, 1.0));
        live_id_.push_back(gr.id);
    }
}

void grain_model::build_frame(double time) {
    choose_living(time);
    for (int bi = 0; bi < BLOCKS_PER_EDGE; ++bi)
        for (int bj = 0; bj < BLOCKS_PER_EDGE; ++bj)
            for (int bk = 0; bk < BLOCKS_PER_EDGE; ++bk) fill_block(bi, bj, bk);
}

// A grain can reach a point only when its level is within 2 * HALF_WIDTH of
// the least level there; levels change by at most the distance moved, which
// bounds the grains worth trying for the whole block.
void grain_model::fill_block(int bi, int bj, int bk) {
    // Block 0 covers points 0 to 3, so its centre lies at 1.5, between grid points.
    const double cx = bi * BLOCK + (BLOCK - 1) / 2.0;
    const double cy = bj * BLOCK + (BLOCK - 1) / 2.0;
    const double cz = bk * BLOCK + (BLOCK - 1) / 2.0;
    const int living = static_cast<int>(live_x_.size());
    double least = FAR_AWAY;
    for (int g = 0; g < living; ++g) {
        // cand_level_ is borrowed here, indexed by living grain. The first fill_point overwrites
        // it by candidate, so the candidates must be chosen before any point is filled.
        cand_level_[g] = periodic_distance(cx, cy, cz, live_x_[g], live_y_[g], live_z_[g]) + live_lead_[g];
        least = std::min(least, cand_level_[g]);
    }
    // The block radius counts twice: moving from the centre to a point can lower a grain's level
    // by that much while the least level rises by as much. That makes the margin about 2 * 2.598 +
    // 6 = 11.2; a smaller one could drop a neighbour at a block corner and leave visible block
    // edges.
    const double bound = least + 2 * BLOCK_RADIUS + 2 * HALF_WIDTH;
    candidates_.clear();
    for (int g = 0; g < living; ++g)
        if (cand_level_[g] < bound) candidates_.push_back(g);
    // Packed copies keep the per-point loop contiguous.
    for (std::size_t c = 0; c < candidates_.size(); ++c) {
        const int g = candidates_[c];
        cand_x_[c] = live_x_[g];
        cand_y_[c] = live_y_[g];
        cand_z_[c] = live_z_[g];
        cand_lead_[c] = live_lead_[g];
    }

    const int count = static_cast<int>(candidates_.size());
    for (int i = bi * BLOCK; i < (bi + 1) * BLOCK; ++i)
        for (int j = bj * BLOCK; j < (bj + 1) * BLOCK; ++j)
            for (int k = bk * BLOCK; k < (bk + 1) * BLOCK; ++k)
                fill_point(i, j, k, count, points_[(i * EDGE + j) * EDGE + k]);
}

// The owning grain gets weight 1; a neighbour at distance h from its shared
// boundary gets (1 - h / HALF_WIDTH)^2, so both weigh alike on the boundary.
void grain_model::fill_point(int i, int j, int k, int candidate_count, point_entries& out) {
    level_pass(i, j, k, candidate_count, cand_x_.data(), cand_y_.data(), cand_z_.data(), cand_lead_.data(),
               cand_dx_.data(), cand_dy_.data(), cand_dz_.data(), cand_dist_.data(), cand_level_.data());
    // Strict comparison lets the earlier candidate win a tie, which keeps the result repeatable.
    int owner = 0;
    for (int c = 1; c < candidate_count; ++c)
        if (cand_level_[c] < cand_level_[owner]) owner = c;
    const double owner_level = cand_level_[owner];
    // A point exactly on a grain centre has distance 0. The floor avoids 0 / 0 and leaves a zero
    // direction, hence a cosine of 0.
    const double owner_dist = std::max(cand_dist_[owner], 1e-12);
    const double ux = cand_dx_[owner] / owner_dist, uy = cand_dy_[owner] / owner_dist,
                 uz = cand_dz_[owner] / owner_dist;

    // The two strongest neighbours are kept in falling order of weight. A new weight swaps into
    // the first slot it beats and carries the displaced one on: 0.2, 0.5, 0.3 in turn leave 0.5
    // and 0.3, and 0.2 drops out.
    constexpr int NEIGHBOURS = MAX_POINT_ENTRIES - 1;
    double weight[NEIGHBOURS] = {};
    int neighbour[NEIGHBOURS] = {};
    for (int c = 0; c < candidate_count; ++c) {
        const double gap = cand_level_[c] - owner_level;
        // Two unit vectors differ by at most 2, so the rate is never above 2 and a gap of 2 *
        // HALF_WIDTH or more can be dismissed before the costlier direction work.
        if (c == owner || gap >= 2 * HALF_WIDTH) continue;
        const double dist = std::max(cand_dist_[c], 1e-12);
        const double cosine = (cand_dx_[c] * ux + cand_dy_[c] * uy + cand_dz_[c] * uz) / dist;
        // The level difference grows at rate |u_c - u_owner| across the boundary.
        const double rate = std::sqrt(std::max(2.0 - 2.0 * cosine, 0.0));
        // Gap over rate estimates the distance to the boundary, and beyond HALF_WIDTH the
        // neighbour has no share. The equality also catches a rate and gap of 0, which would
        // divide 0 by 0 below.
        if (rate * HALF_WIDTH <= gap) continue;
        // For grains on opposite sides the rate is 2, so a gap of 1.5 means 0.75 from the
        // boundary: closeness is 1 - 1.5 / 6 = 0.75 and the weight 0.5625.
        const double closeness = 1.0 - gap / (rate * HALF_WIDTH);
        double w = closeness * closeness;
        int n = c;
        for (int s = 0; s < NEIGHBOURS; ++s)
            if (w > weight[s]) {
                std::swap(w, weight[s]);
                std::swap(n, neighbour[s]);
            }
    }

    const double total = 1.0 + weight[0] + weight[1];
    out.count = 1;
    out.id[0] = live_id_[candidates_[owner]];
    // The owner takes what the rounded neighbour shares leave, so the entries add up to exactly
    // VALUE_SCALE whatever the rounding does.
    int rest = VALUE_SCALE;
    for (int s = 0; s < NEIGHBOURS; ++s) {
        // A single neighbour of weight 0.5625 gets 0.5625 / 1.5625 = 0.36, or 360000, and the
        // owner keeps 640000. A share that rounds to 0 is left out, so no entry is printed with
        // value 0.
        const int share = static_cast<int>(weight[s] / total * VALUE_SCALE + 0.5);
        if (share == 0) continue;
        out.id[out.count] = live_id_[candidates_[neighbour[s]]];
        out.millionths[out.count] = share;
        rest -= share;
        ++out.count;
    }
    out.millionths[0] = rest;
}

// Collects text in a large fixed buffer and hands it on in big pieces.
class text_sink {
public:
    explicit text_sink(std::FILE* file) : file_(file) {}
    explicit text_sink(std::string& text) : text_(&text) {}
    // A failure in this last flush goes unreported, so callers that need the outcome call flush
    // themselves first.
    ~text_sink() { flush(); }

    // Room for one line of at most MAX_LINE_BYTES.
    char* line_start() {
        if (SINK_BUFFER_BYTES - used_ < MAX_LINE_BYTES) flush();
        return buffer_.get() + used_;
    }
    char* line_limit() { return buffer_.get() + SINK_BUFFER_BYTES; }
    // The end pointer must belong to the latest line_start, since a flush in between moves the
    // write position back to the buffer's start.
    void line_done(char* end) { used_ = static_cast<std::size_t>(end - buffer_.get()); }

    bool flush() {
        if (used_ != 0) {
            if (file_ != nullptr) {
                // The failure sticks: later pieces are still attempted, but each flush from here
                // on returns false.
                if (std::fwrite(buffer_.get(), 1, used_, file_) != used_) failed_ = true;
            } else {
                text_->append(buffer_.get(), used_);
            }
            used_ = 0;
        }
        return !failed_;
    }

private:
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(SINK_BUFFER_BYTES);
    std::size_t used_ = 0;
    std::FILE* file_ = nullptr;
    std::string* text_ = nullptr;
    bool failed_ = false;
};

char* put_line_end(char* p, bool crlf) {
    if (crlf) *p++ = '\r';
    *p++ = '\n';
    return p;
}

void write_frame(const grain_model& model, double time, bool crlf, text_sink& sink) {
    char* p = sink.line_start();
    // to_chars writes the shortest text that reads back to the same double, independent of locale:
    // 10.0 becomes 10.
    p = std::to_chars(p, sink.line_limit(), time).ptr;
    sink.line_done(put_line_end(p, crlf));
    for (int point = 0; point < POINTS; ++point) {
        const point_entries& e = model.at(point);
        p = sink.line_start();
        char* const limit = sink.line_limit();
        *p++ = static_cast<char>('0' + e.count);
        for (int s = 0; s < e.count; ++s) {
            *p++ = ' ';
            p = std::to_chars(p, limit, e.id[s]).ptr;
            *p++ = ' ';
            // Dividing whole millionths gives the double nearest to that decimal, so the shortest
            // text has no stray digits: 360000 prints as 0.36 and 1000000 as 1. The printed values
            // therefore still sum to exactly 1.
            p = std::to_chars(p, limit, static_cast<double>(e.millionths[s]) / VALUE_SCALE).ptr;
        }
        sink.line_done(put_line_end(p, crlf));
    }
}

void write_all(const generator_options& options, text_sink& sink) {
    // One model serves all frames, which avoids repeating the placement and the pairwise reaches;
    // each build_frame overwrites the previous points.
    grain_model model(options);
    for (double time : frame_times(options)) {
        model.build_frame(time);
        write_frame(model, time, options.crlf, sink);
    }
}

// --- command line -------------------------------------------------------

using tool_options::parse_number;

bool parse_time(std::string_view text, double& value) { return tool_options::parse_real(text, value); }

bool parse_time_list(std::string_view text, std::vector<double>& times) {
    return tool_options::parse_real_list(text, times);
}

// Limits --frames only; a --times list is not held to it.
constexpr int MAX_FRAMES = 1000000;

}  // namespace

std::vector<double> frame_times(const generator_options& options) {
    if (!options.times.empty()) return options.times;
    std::vector<double> times;
    // Multiplying by f instead of adding the step repeatedly keeps rounding errors from piling up
    // over many frames.
    for (int f = 0; f < options.frames; ++f) times.push_back(options.time_start + f * options.time_step);
    return times;
}

// Builds a whole model per call, so a long series is cheaper through write_frames. The text is
// complete in out only once the sink is destroyed on return.
void append_generated_frame(const generator_options& options, double time, std::string& out) {
    grain_model model(options);
    model.build_frame(time);
    text_sink sink(out);
    write_frame(model, time, options.crlf, sink);
}

std::string generated_frame_text(const generator_options& options, double time) {
    std::string text;
    append_generated_frame(options, time, text);
    return text;
}

bool write_frames(const generator_options& options, std::FILE* file) {
    text_sink sink(file);
    write_all(options, sink);
    // The explicit flush must come first: it moves the buffered text into the stream, which fflush
    // then pushes out, and it leaves the destructor nothing to write.
    return sink.flush() && std::fflush(file) == 0 && !std::ferror(file);
}

const char* generator_usage() {
    return "usage: gen_frames [--seed N] [--frames N] [--grains N] [--time-start T]\n"
           "                  [--time-step T] [--times T1,T2,...] [--crlf] [-o FILE]\n"
           "Writes demo grain-growth frames for a 64x64x64 grid (standard output without -o).\n"
           "Defaults: seed 1, 400 grains, 31 frames at times 0, 10, ..., 300.\n";
}

// Options take effect from left to right, so a repeated one overrides the earlier value. On
// failure, command keeps whatever was set before the bad argument.
bool parse_generator_args(int argc, const char* const* argv, generator_command& command, std::string& error) {
    generator_options& o = command.options;
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after a help request, so a bad argument later in the line still
            // makes the call fail.
            command.show_help = true;
            continue;
        }
        if (arg == "--crlf") {
            o.crlf = true;
            continue;
        }
        std::string_view value;
        if (!tool_options::option_value(
                argc, argv, a, {"--seed", "--frames", "--grains", "--time-start", "--time-step", "--times", "-o"},
                value, error))
            return false;
        bool ok = true;
        if (arg == "--seed") {
            ok = parse_number(value, o.seed);
        } else if (arg == "--frames") {
            ok = parse_number(value, o.frames) && o.frames >= 1 && o.frames <= MAX_FRAMES;
        } else if (arg == "--grains") {
            ok = parse_number(value, o.grains) && o.grains >= 1 && o.grains <= GEN_MAX_GRAINS;
        } else if (arg == "--time-start") {
            ok = parse_time(value, o.time_start);
        } else if (arg == "--time-step") {
            ok = parse_time(value, o.time_step);
        } else if (arg == "--times") {
            ok = parse_time_list(value, o.times);
        } else {
            // An empty path is refused because an empty output_path means standard output.
            ok = !value.empty();
            command.output_path = value;
        }
        if (!ok) {
            error = "bad value '" + std::string(value) + "' for " + std::string(arg);
            return false;
        }
    }
    return true;
}
