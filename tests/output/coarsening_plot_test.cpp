// The coarsening plot: its records, the fitted line and the files written.
#include "output/coarsening_plot.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/grain_field.h"
#include "analysis/grain_stats.h"
#include "runtime/stats_recorder.h"
#include "support/store_fill.h"
#include "support/subprocess.h"

namespace {

// In a scratch directory removed with everything in it (the plot's
// histogram file too) when the test process ends.
std::string temp_path(const char* ending) {
    // The static makes the directory on the first call and returns the same one afterwards, so two
    // tests using the same ending share a path. Later tests depend on O_TRUNC or std::remove to
    // start clean.
    static const std::string dir = test_support::scratch_dir();
    return dir + "/plot" + ending;
}

// Draws the plot into a new file at `path` in the format its name ends in.
bool plot_to(const std::string& path, const coarsening_record& record, std::string& reason) {
    // Has no value yet, and is read below only once plot_format_from_path has returned true.
    plot_format format;
    if (!plot_format_from_path(path, format)) {
        reason = "unknown format";
        return false;
    }
    // O_TRUNC drops whatever an earlier test left under the same name, so a shorter plot cannot
    // end in old bytes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is turned into text before any other call can overwrite it.
        reason = std::strerror(errno);
        return false;
    }
    // The result is held in a variable so that the descriptor is closed on success and on failure
    // alike.
    const bool drawn = write_coarsening_plot(fd, format, record, reason);
    ::close(fd);
    return drawn;
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which then fails the caller's comparison.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sizes and counts mean something only when ok is true; a failed decode leaves them at zero.
struct decoded_png {
    bool ok = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t colours = 0;    // distinct RGB values
    std::size_t non_white = 0;  // pixels that are not the background
};

// Uses libpng's simplified read in two steps: the first reads the header and fills in the size,
// the second converts the pixels to 8-bit RGB. libpng frees its own read state when either step
// fails and after the second succeeds, so the early returns need no cleanup.
decoded_png decode_png(const std::string& path) {
    decoded_png result;
    // libpng requires the structure to be zeroed and its version set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return result;
    // Must come before PNG_IMAGE_SIZE, which computes the buffer from the format as well as the
    // size: 1200 x 900 in RGB takes 3,240,000 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, which the pixel loop below relies on when it
    // steps by three bytes.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return result;
    result.ok = true;
    result.width = image.width;
    result.height = image.height;
    std::set<std::uint32_t> colours;
    // Adding to the index instead of subtracting from size() keeps an empty buffer from wrapping
    // round to a huge limit.
    for (std::size_t at = 0; at + 2 < pixels.size(); at += 3) {
        // Packs the pixel as 0xRRGGBB, so that red 255, green 0, blue 16 becomes 0xFF0010 and
        // white is 0xFFFFFF.
        const std::uint32_t rgb = pixels[at] << 16 | pixels[at + 1] << 8 | pixels[at + 2];
        colours.insert(rgb);
        if (rgb != 0xFFFFFF) ++result.non_white;
    }
    result.colours = colours.size();
    return result;
}

// A run of a shrinking grain population: t = 10 n, <R> growing like sqrt(t).
coarsening_record sample_record() {
    // Counting from n = 1 avoids a division by zero. The first frame is t = 10 with 200000 grains
    // and radius 4.47, the last t = 300 with 6666 grains and radius 24.5.
    coarsening_record record;
    for (int n = 1; n <= 30; ++n) {
        const double t = 10.0 * n;
        record.frames.push_back({t, static_cast<std::uint32_t>(200000 / n), std::sqrt(2.0 * t)});
    }
    for (double t : {60.0, 100.0, 200.0}) {
        radius_histogram h;
        h.checkpoint_time = t;
        for (int b = 0; b < RADIUS_BINS; ++b) {
            // The centre of bin b as a ratio to the mean radius: with 40 bins up to 3, bin 13 lies
            // at 13.5 x 0.075 = 1.0125.
            const double x = (b + 0.5) * RADIUS_RATIO_MAX / RADIUS_BINS;
            // The curve peaks at x = 1, and the factor t / 60 makes the checkpoints differ in
            // height: bin 13 holds 135 grains at t = 60 and 451 at t = 200.
            h.counts[b] = static_cast<std::uint32_t>(1000.0 * x * x * std::exp(-2.0 * x) * t / 60.0);
            // The total is the sum of the bins, so these histograms have no grain beyond the last
            // bin.
            h.grains += h.counts[b];
        }
        record.checkpoints.push_back(h);
    }
    return record;
}

TEST(coarsening_plot, png_has_the_page_size_and_is_drawn_on) {
    const std::string path = temp_path(".png");
    std::string error;
    ASSERT_TRUE(plot_to(path, sample_record(), error)) << error;
    const decoded_png png = decode_png(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1200u);
    EXPECT_EQ(png.height, 900u);
    // Background, ink, several series colours and the anti-aliased edges.
    EXPECT_GT(png.colours, 8u);
    // One percent of the page is 10800 pixels, enough to tell a drawn plot from a nearly blank
    // one.
    EXPECT_GT(png.non_white, png.width * png.height / 100);
    std::remove(path.c_str());
}

// These formats are not decoded; the check is that the writer picked the right one and produced
// its opening bytes. The upper-case ending must select PDF just as the lower-case one does.
TEST(coarsening_plot, vector_formats_start_with_their_magic) {
    const struct {
        const char* ending;
        const char* magic;
    } cases[] = {{".svg", "<?xml"}, {".pdf", "%PDF-"}, {".PDF", "%PDF-"}};
    for (const auto& c : cases) {
        const std::string path = temp_path(c.ending);
        std::string error;
        ASSERT_TRUE(plot_to(path, sample_record(), error)) << error;
        const std::string text = read_text(path);
        // substr shortens to what is there, so a truncated or empty file fails the comparison
        // instead of throwing.
        EXPECT_EQ(text.substr(0, std::string(c.magic).size()), c.magic) << c.ending;
        // The XML declaration could open any XML document, so the svg element is looked for as
        // well.
        if (std::string(c.ending) == ".svg") {
            EXPECT_NE(text.find("<svg"), std::string::npos);
        }
        std::remove(path.c_str());
    }
}

TEST(coarsening_plot, empty_and_single_frame_runs_still_give_a_picture) {
    coarsening_record single;
    // One time and a zero radius give both axes a range of no width, and there is nothing to fit a
    // line to.
    single.frames.push_back({5.0, 0, 0.0});
    for (const coarsening_record& record : {coarsening_record{}, single}) {
        const std::string path = temp_path(".png");
        std::string error;
        ASSERT_TRUE(plot_to(path, record, error)) << error;
        const decoded_png png = decode_png(path);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, 1200u);
        // With no curve to draw, any ink at all is enough here, unlike the one percent asked of a
        // full record.
        EXPECT_GT(png.non_white, 0u);
        std::remove(path.c_str());
    }
}

// Writes that fail give the system's reason; a file that takes the
// writes but not the whole plot is cut short.
TEST(coarsening_plot, a_file_that_cannot_take_the_plot_gives_a_reason_instead_of_ending_the_process) {
    for (plot_format format : {plot_format::png, plot_format::svg, plot_format::pdf}) {
        // On Linux this device opens normally and then fails each write with ENOSPC, so the error
        // arises while the plot is being written.
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        std::string reason;
        EXPECT_FALSE(write_coarsening_plot(full, format, sample_record(), reason));
        EXPECT_EQ(reason, std::strerror(ENOSPC));
        ::close(full);
    }
    const std::string path = temp_path("_read_only.png");
    // The file has to exist first, because the open below has no O_CREAT.
    test_support::write_file(path, "");
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    std::string reason;
    EXPECT_FALSE(write_coarsening_plot(read_only, plot_format::png, sample_record(), reason));
    // The open itself succeeded, so writing through a read-only descriptor gives EBADF and not a
    // permission error.
    EXPECT_EQ(reason, std::strerror(EBADF));
    ::close(read_only);
}

// The ending is matched in any letter case and must be the end of the whole path. A dot in a
// directory name does not count, nor does a bare "png", a longer ending or a trailing slash.
TEST(coarsening_plot, format_comes_from_the_name_ending) {
    const struct {
        const char* path;
        bool known;
        plot_format format;
    } cases[] = {
        {"a.png", true, plot_format::png},   {"dir.v2/A.PNG", true, plot_format::png},
        {"b.svg", true, plot_format::svg},   {"c.Pdf", true, plot_format::pdf},
        {"d.gif", false, plot_format::png},  {"png", false, plot_format::png},
        {"e.pngx", false, plot_format::png}, {"f.png/", false, plot_format::png},
    };
    for (const auto& c : cases) {
        plot_format format = plot_format::png;
        EXPECT_EQ(plot_format_from_path(c.path, format), c.known) << c.path;
        // For unknown names the third column is a filler, and what happens to the output argument
        // is left unchecked.
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.path;
        }
    }
}

TEST(line_fit, recovers_an_exact_line_and_refuses_degenerate_data) {
    // Points on y = 3 + 2t. The means are 15 and 33 and the centred sums 500 and 1000, all whole
    // numbers, so exact equality can be asked for.
    const line_fit exact = fit_line({0.0, 10.0, 20.0, 30.0}, {3.0, 23.0, 43.0, 63.0});
    ASSERT_TRUE(exact.valid);
    EXPECT_EQ(exact.slope, 2.0);
    EXPECT_EQ(exact.intercept, 3.0);

    // Large times with a small spread: the slope survives.
    const line_fit shifted = fit_line({1e9, 1e9 + 1, 1e9 + 2}, {1.0, 1.5, 2.0});
    ASSERT_TRUE(shifted.valid);
    // Squares of times near 1e9 are about 1e18, beyond the whole numbers a double holds exactly.
    // Taken from their mean, the times are -1, 0 and 1, and the slope is 1 / 2.
    EXPECT_DOUBLE_EQ(shifted.slope, 0.5);

    // Worked by hand: the means are 1.5 and 2 and the centred sums 5 and 6, so the slope is 1.2
    // and the intercept 2 - 1.2 x 1.5 = 0.2.
    const line_fit noisy = fit_line({0.0, 1.0, 2.0, 3.0}, {0.0, 2.0, 2.0, 4.0});
    ASSERT_TRUE(noisy.valid);
    EXPECT_DOUBLE_EQ(noisy.slope, 1.2);
    EXPECT_NEAR(noisy.intercept, 0.2, 1e-12);

    EXPECT_FALSE(fit_line({}, {}).valid);
    EXPECT_FALSE(fit_line({4.0}, {1.0}).valid);
    // Three points at one time have no spread in t, so the slope would divide by zero.
    EXPECT_FALSE(fit_line({4.0, 4.0, 4.0}, {1.0, 2.0, 3.0}).valid);
}

grain_row grain_of(std::int32_t id, std::uint32_t volume) {
    grain_row g{};
    g.id = id;
    g.volume = volume;
    g.radius = sphere_radius(volume);
    return g;
}

TEST(radius_histogram, bins_radius_over_mean_radius) {
    // Volumes 1 and 8: radii r and 2r, mean 1.5r, ratios 2/3 and 4/3.
    std::vector<grain_row> grains = {grain_of(1, 1), grain_of(-7, 8)};
    radius_histogram h = make_radius_histogram(60.0, grains, 1);
    EXPECT_EQ(h.checkpoint_time, 60.0);
    EXPECT_EQ(h.grains, 2u);
    // Bins are 3 / 40 = 0.075 wide: 0.667 / 0.075 = 8.9 falls in bin 8 and 1.333 / 0.075 = 17.8 in
    // bin 17.
    for (int b = 0; b < RADIUS_BINS; ++b) EXPECT_EQ(h.counts[b], b == 8 || b == 17 ? 1u : 0u) << "bin " << b;

    // 99 grains of one point and one huge grain: its ratio is beyond the
    // last bin, so it is counted among the grains but in no bin.
    grains.clear();
    // The large radius is about 46.4 times the small one, so the mean is 1.45 small radii and the
    // ratios are 0.69 and 31.9, against a range that ends at 3.
    for (std::int32_t id = 0; id < 99; ++id) grains.push_back(grain_of(id, 1));
    grains.push_back(grain_of(1000, 100000));
    h = make_radius_histogram(100.0, grains, 1);
    EXPECT_EQ(h.grains, 100u);
    std::uint32_t binned = 0;
    for (std::uint32_t c : h.counts) binned += c;
    EXPECT_EQ(binned, 99u);

    // Without grains there is no mean radius to divide by; the result must still be a histogram
    // with a count of zero.
    grains.clear();
    h = make_radius_histogram(0.0, grains, 1);
    EXPECT_EQ(h.grains, 0u);
}

TEST(stats_run, plot_of_the_frames_recorded_is_written_at_the_end) {
    const std::string path = temp_path("_run.png");
    stats_options options;
    options.plot_path = path;
    std::string error;
    stats_recorder recorder;
    ASSERT_TRUE(recorder.begin(options, error)) << error;
    // Four frames of cubic grains that coarsen: edge 4, 8, 16, 32.
    const grid_size grid = DEFAULT_GRID;
    const int n = grid.nx;
    frame_store store(grid);
    // Each point gets a single entry of value 1.0 below, so its sum of squares is 1 in every
    // frame.
    std::vector<double> sums(grid.points(), 1.0);
    int frame = 0;
    for (int edge : {4, 8, 16, 32}) {
        store.frame_time = 50.0 * frame;
        // Integer division gives the cube a point lies in, and the base-n sum gives each cube its
        // own id. With edge 8, point (9, 3, 17) is in cube (1, 0, 2) and gets id n * n + 2.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k)
                    test_support::set_point(store, grid.point(i, j, k),
                                            {{(i / edge * n + j / edge) * n + k / edge, 1.0}});
        ASSERT_TRUE(recorder.record_frame(store, sums.data(), frame % 2 == 0, 100.0 * frame, error)) << error;
        ++frame;
    }
    // The picture is decoded only after end() has succeeded, as the recorder must have finished
    // writing it by then.
    ASSERT_TRUE(recorder.end(error)) << error;
    const decoded_png png = decode_png(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 1200u);
    EXPECT_EQ(png.height, 900u);
    EXPECT_GT(png.colours, 8u);
    std::remove(path.c_str());
}

}  // namespace
