/*
 * Grows the grains: builds a Voronoi start and advances it by explicit Euler steps, both spread
 * over a worker pool. The constructor cuts the points into contiguous tasks, sizes two fields and
 * seeds now_. Each step then runs update_points for every task, reading now_ and writing next_,
 * and swaps the two. The swap and the reading of the instability flags need all tasks to have
 * finished. Entries are packed within a task's own slot region, so a point's entries must be found
 * through its start index.
 */
#include "tools/phasefield/phasefield.h"
#include "tools/random_bits.h"

#include "core/worker_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace phasefield {

namespace {

constexpr int STENCIL = 7;  // the point and its 6 face neighbours
// The worst case, 98, is seven full lists that share no id.
constexpr int MAX_CANDIDATES = STENCIL * MAX_ENTRIES;
// Sorts after every real id, since ids run from 1 to the number of grains.
constexpr std::int32_t NO_ID = std::numeric_limits<std::int32_t>::max();
// A value beyond this means the explicit step has lost stability; the
// model's values stay close to [0, 1].
constexpr double UNSTABLE_VALUE = 2.0;
constexpr int POINTS_PER_TASK = 1024;
constexpr int MAX_TASKS = 1024;

// Reserves the full MAX_ENTRIES for every point at once, so steps do not allocate and a task
// cannot run out of room.
void size_field(sparse_field& f, int points) {
    const std::size_t slots = static_cast<std::size_t>(points) * MAX_ENTRIES;
    f.count.assign(points, 0);
    f.start.assign(points, 0);
    f.id.assign(slots, 0);
    f.value.assign(slots, 0.0);
}

// Seed positions in grid units; index s belongs to grain id s + 1.
struct seed_points {
    std::vector<double> x, y, z;
};

// The pool passes its tasks a single pointer, so this bundles what they need. It points at locals
// of seed_voronoi, which must outlive the run.
struct voronoi_job {
    simulation* sim;
    sparse_field* field;
    const seed_points* seeds;
};

}  // namespace

simulation::simulation(grid_size grid, const model_parameters& parameters, int grains, std::uint64_t seed,
                       worker_pool& pool)
    : grid_(grid), parameters_(parameters), pool_(pool) {
    const int points = grid_.points();
    // A grid of 64 cubed gives 256 tasks, and a grid below 1024 points still gets one.
    const int tasks = std::clamp(points / POINTS_PER_TASK, 1, MAX_TASKS);
    task_start_.resize(tasks + 1);
    // Spreads the remainder and ends exactly at points: 2500 points in 2 tasks give 0, 1250, 2500.
    // The product can reach 2^37, hence the 64-bit arithmetic.
    for (int t = 0; t <= tasks; ++t) task_start_[t] = static_cast<int>(static_cast<long long>(points) * t / tasks);
    task_unstable_.assign(tasks, 0);
    size_field(now_, points);
    size_field(next_, points);
    // Comes last because it uses the task bounds and writes into now_.
    seed_voronoi(std::max(grains, 1), seed);
}

void simulation::seed_voronoi(int grains, std::uint64_t seed) {
    seed_points seeds;
    random_bits random(seed);
    for (int s = 0; s < grains; ++s) {
        // Drawn in sequence on the calling thread, so the layout does not depend on the number of
        // threads. Changing the order of the draws changes the start a given seed produces.
        seeds.x.push_back(random.unit() * grid_.nx);
        seeds.y.push_back(random.unit() * grid_.ny);
        seeds.z.push_back(random.unit() * grid_.nz);
    }
    voronoi_job job{this, &now_, &seeds};
    pool_.run(
        tasks(),
        [](void* context, int task) {
            const voronoi_job& j = *static_cast<voronoi_job*>(context);
            const grid_size& g = j.sim->grid();
            const double lx = g.nx, ly = g.ny, lz = g.nz;
            const int count = static_cast<int>(j.seeds->x.size());
            const double* sx = j.seeds->x.data();
            const double* sy = j.seeds->y.data();
            const double* sz = j.seeds->z.data();
            for (int p = j.sim->task_begin(task); p < j.sim->task_end(task); ++p) {
                // Undoes p = (i * ny + j) * nz + k with integer division. On a 64 cubed grid, p =
                // 4231 is i 1, j 2, k 7.
                const double px = p / (g.ny * g.nz), py = (p / g.nz) % g.ny, pz = p % g.nz;
                double best = std::numeric_limits<double>::infinity();
                int owner = 0;
                for (int s = 0; s < count; ++s) {
                    double dx = std::fabs(px - sx[s]), dy = std::fabs(py - sy[s]), dz = std::fabs(pz - sz[s]);
                    // Takes the shorter way round the periodic box: with an edge of 64, points at
                    // 1 and 62.5 are 2.5 apart, not 61.5.
                    dx = std::min(dx, lx - dx);
                    dy = std::min(dy, ly - dy);
                    dz = std::min(dz, lz - dz);
                    const double d2 = dx * dx + dy * dy + dz * dz;
                    // The strict comparison keeps the earlier seed on a tie.
                    if (d2 < best) {
                        best = d2;
                        owner = s;
                    }
                }
                // One entry per point, packed from the task's first slot.
                const int slot = j.sim->task_begin(task) * MAX_ENTRIES + (p - j.sim->task_begin(task));
                j.field->count[p] = 1;
                j.field->start[p] = slot;
                j.field->id[slot] = owner + 1;
                j.field->value[slot] = 1.0;
            }
        },
        &job);
}

void simulation::step() {
    pool_.run(
        tasks(), [](void* context, int task) { static_cast<simulation*>(context)->update_points(task); }, this);
    // Exchanges the buffers without copying entries; the old field becomes the space the next step
    // overwrites.
    std::swap(now_, next_);
    ++steps_;
    // stable_ is only ever cleared here, so one bad step marks the simulation for good, even
    // though the task flags are rewritten each step.
    for (std::uint8_t unstable : task_unstable_)
        if (unstable) stable_ = false;
}

// Reads the old field only and writes the new one only, so the result of a
// point does not depend on which task or thread computes it, nor when.
void simulation::update_points(int task) {
    const sparse_field& old = now_;
    sparse_field& out = next_;
    const int nx = grid_.nx, ny = grid_.ny, nz = grid_.nz;
    const int plane = ny * nz;
    const double rate = parameters_.mobility * parameters_.dt;
    const double a = parameters_.a, b = parameters_.b, g2 = 2.0 * parameters_.g, kappa = parameters_.kappa;
    const double threshold = parameters_.threshold;

    const int begin = task_begin(task), end = task_end(task);
    // The region reaches up to end * MAX_ENTRIES, where the next task's begins.
    int slot = begin * MAX_ENTRIES;
    int i = begin / plane, j = (begin / nz) % ny, k = begin % nz;
    bool unstable = false;

    // Scratch of one point: the candidates' ids, their values at the point
    // and the sums of their values over the 6 neighbours.
    std::int32_t cand_id[MAX_CANDIDATES];
    double cand_here[MAX_CANDIDATES], cand_around[MAX_CANDIDATES];
    double kept_value[MAX_CANDIDATES];
    std::int32_t kept_id[MAX_CANDIDATES];
    // One slot more than a full list, for the sentinel.
    std::int32_t list_id[STENCIL][MAX_ENTRIES + 1];
    double list_value[STENCIL][MAX_ENTRIES + 1];

    for (int p = begin; p < end; ++p) {
        // Wraps at the edges without a modulo. On an axis of length 1 both neighbours are the
        // point itself.
        const int ip = (i + 1 == nx ? 0 : i + 1), im = (i == 0 ? nx - 1 : i - 1);
        const int jp = (j + 1 == ny ? 0 : j + 1), jm = (j == 0 ? ny - 1 : j - 1);
        const int kp = (k + 1 == nz ? 0 : k + 1), km = (k == 0 ? nz - 1 : k - 1);
        const int row = i * plane + j * nz;
        // The point itself must stay at index 0: the code below takes its own values from there
        // and sums the neighbours from 1 to 6.
        const int source[STENCIL] = {p,
                                     ip * plane + j * nz + k,
                                     im * plane + j * nz + k,
                                     i * plane + jp * nz + k,
                                     i * plane + jm * nz + k,
                                     row + kp,
                                     row + km};
        const std::int32_t* ids[STENCIL];
        const double* values[STENCIL];
        int length[STENCIL];
        bool uniform = true;
        for (int s = 0; s < STENCIL; ++s) {
            const int q = source[s];
            length[s] = old.count[q];
            ids[s] = old.id.data() + old.start[q];
            values[s] = old.value.data() + old.start[q];
            uniform = uniform && length[s] == 1;
        }
        // Reads the first ids only while every list is known to have one entry; a list may be
        // empty.
        for (int s = 1; uniform && s < STENCIL; ++s) uniform = ids[s][0] == ids[0][0];

        int kept = 0;
        if (uniform) {
            // Inside a grain: one order parameter, no interaction term.
            const double here = values[0][0];
            const double around =
                values[1][0] + values[2][0] + values[3][0] + values[4][0] + values[5][0] + values[6][0];
            // With a and b at 1, a value of 1 among six neighbours of 1 gives a drive of 0, so
            // grain interiors stay unchanged.
            const double drive = -a * here + b * here * here * here - kappa * (around - 6.0 * here);
            const double next = here - rate * drive;
            // Drops negative values too, so a point can end up with no entries.
            if (next > threshold) {
                kept_id[0] = ids[0][0];
                kept_value[0] = next;
                kept = 1;
            }
            // Written as a negation so that NaN counts as unstable.
            unstable = unstable || !(next <= UNSTABLE_VALUE);
        } else {
            // Union of the 7 id-ordered lists, by merging them. Local copies
            // end in a sentinel id above every grain's, so the merge needs no
            // bounds checks and no branches on the data.
            for (int s = 0; s < STENCIL; ++s) {
                for (int e = 0; e < length[s]; ++e) {
                    list_id[s][e] = ids[s][e];
                    list_value[s][e] = values[s][e];
                }
                list_id[s][length[s]] = NO_ID;
                // This value is multiplied by a false hit below, so it must be finite: infinity
                // times 0 would turn the sum into NaN.
                list_value[s][length[s]] = 0.0;
            }
            int pos[STENCIL] = {};
            int candidates = 0;
            // Each pass takes the least id at the heads of the lists and advances every list that
            // holds it. Say the point holds 3 (0.6) and 8 (0.4), five neighbours hold 3 (1.0) and
            // one holds 5 (0.2). The passes give id 3 with here 0.6 and around 5.0, id 5 with 0
            // and 0.2, then id 8 with 0.4 and 0.
            for (;;) {
                std::int32_t least = list_id[0][pos[0]];
                for (int s = 1; s < STENCIL; ++s) least = std::min(least, list_id[s][pos[s]]);
                if (least == NO_ID) break;
                const bool own = list_id[0][pos[0]] == least;
                const double here = own ? list_value[0][pos[0]] : 0.0;
                pos[0] += own;
                double around = 0.0;
                for (int s = 1; s < STENCIL; ++s) {
                    const bool hit = list_id[s][pos[s]] == least;
                    around += list_value[s][pos[s]] * static_cast<double>(hit);
                    pos[s] += hit;
                }
                cand_id[candidates] = least;
                cand_here[candidates] = here;
                cand_around[candidates] = around;
                ++candidates;
            }
            // Summed once so that each candidate gets the squares of the others by one
            // subtraction: for 0.6 and 0.4 the sum is 0.52, which leaves 0.16 for the first.
            double squares = 0.0;
            for (int e = 0; e < length[0]; ++e) squares += values[0][e] * values[0][e];
            for (int c = 0; c < candidates; ++c) {
                const double here = cand_here[c];
                const double others = squares - here * here;
                const double drive =
                    -a * here + b * here * here * here + g2 * here * others - kappa * (cand_around[c] - 6.0 * here);
                // A grain can enter a point from its neighbours here. With the default parameters,
                // here 0 and around 0.2 give 0.125 * 0.5 * 0.2 = 0.0125, which is above the
                // threshold.
                const double next = here - rate * drive;
                unstable = unstable || !(next <= UNSTABLE_VALUE);
                if (next > threshold) {
                    kept_id[kept] = cand_id[c];
                    kept_value[kept] = next;
                    ++kept;
                }
            }
            // More than a point can hold: the largest MAX_ENTRIES stay (of
            // equal values, the lower id), in their id order.
            if (kept > MAX_ENTRIES) {
                double left[MAX_CANDIDATES];  // a value, or infinity once it goes
                for (int e = 0; e < kept; ++e) left[e] = kept_value[e];
                // Removes one entry per round. The <= below moves on to the later of two equal
                // values, which has the higher id.
                for (int round = kept - MAX_ENTRIES; round > 0; --round) {
                    int smallest = 0;
                    for (int e = 1; e < kept; ++e)
                        if (left[e] <= left[smallest]) smallest = e;
                    left[smallest] = std::numeric_limits<double>::infinity();
                }
                // Closes the gaps in place; stay does not pass e, so no entry is overwritten
                // before it is read.
                int stay = 0;
                for (int e = 0; e < kept; ++e)
                    if (left[e] != std::numeric_limits<double>::infinity()) {
                        kept_id[stay] = kept_id[e];
                        kept_value[stay] = kept_value[e];
                        ++stay;
                    }
                kept = stay;
            }
        }

        out.count[p] = static_cast<std::uint8_t>(kept);
        // Set even for an empty point, whose count of 0 means that nothing is read from there.
        out.start[p] = slot;
        for (int e = 0; e < kept; ++e) {
            out.id[slot + e] = kept_id[e];
            out.value[slot + e] = kept_value[e];
        }
        slot += kept;

        // Carries the coordinates along with p, k fastest, which avoids divisions at each point.
        if (++k == nz) {
            k = 0;
            if (++j == ny) {
                j = 0;
                ++i;
            }
        }
    }
    // Written on every run, so a flag from the previous step does not linger. Each task has a
    // whole byte of its own, so tasks can store their flags at the same time.
    task_unstable_[task] = unstable ? 1 : 0;
}

}  // namespace phasefield
