// Drives the SDL display backend on its own, without the platform core, so
// that the end-to-end scripts can check it against a real X server.
//
//   gv_sdl_probe window EXPECTED.ppm
//       Opens a 400x400 window of class "_drav" at (257, 0), fills it with a
//       pattern in which neighbouring pixels differ, writes the same pattern
//       to EXPECTED.ppm, prints "ready", then one line per notification:
//       "key SYM SYSTEM", "close", "expose". A close or a key that is not a
//       system key raises the prompt; its answer is printed as "answer yes",
//       "answer no" or "answer failed". The probe runs until it is killed.
//   gv_sdl_probe present-cost
//       Draws one render's worth of 9x9 boxes on a window, calling
//       pixels_changed after each, and prints how much of the time went into
//       presents.
#include "platform/backends/sdl/sdl_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int CANVAS = 400;
constexpr int WINDOW_X = 257;
constexpr int WINDOW_Y = 0;
constexpr const char* WINDOW_CLASS = "_drav";
constexpr const char* PROMPT_TEXT = "FINISH ?";

// One render: 65 slices of 65 x 65 boxes, as the slice renderer draws.
constexpr int BOXES_PER_RENDER = 65 * 65 * 65;
constexpr int BOX_SIDE = 9;
constexpr int RENDERS_MEASURED = 5;

std::uint32_t pixels[CANVAS * CANVAS];

// Notifications land here; the main loop acts on them after each pump.
struct notifications {
    bool close = false;
    bool key = false;
    int key_code = 0;
    bool system_key = false;
    bool expose = false;
} pending;

bool prompt_up = false;
int exposes_while_prompting = 0;

const pf_backend& backend = pf_backend_sdl;
void* native = nullptr;

std::uint32_t pattern_pixel(int x, int y) {
    const std::uint32_t r = static_cast<std::uint32_t>(x) & 0xFFu;
    const std::uint32_t g = static_cast<std::uint32_t>(y) & 0xFFu;
    const std::uint32_t b = static_cast<std::uint32_t>(x * 7 + y * 3) & 0xFFu;
    return r | g << 8 | b << 16;
}

bool write_pattern(const char* path) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", CANVAS, CANVAS);
    for (int i = 0; i < CANVAS * CANVAS; ++i) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(pixels[i]), static_cast<unsigned char>(pixels[i] >> 8),
                                      static_cast<unsigned char>(pixels[i] >> 16)};
        std::fwrite(rgb, 1, 3, f);
    }
    return std::fclose(f) == 0;
}

bool open_window() {
    if (!backend.open_display()) {
        std::fprintf(stderr, "gv_sdl_probe: no display\n");
        return false;
    }
    const pf_native_window_desc desc{WINDOW_CLASS, "gv_sdl_probe", WINDOW_X, WINDOW_Y, CANVAS, CANVAS};
    native = backend.create_window(nullptr, &desc);
    if (native == nullptr) {
        std::fprintf(stderr, "gv_sdl_probe: cannot create the window\n");
        return false;
    }
    backend.raise_window(native);
    backend.show_window(native);
    return true;
}

void show_pixels() { backend.pixels_changed(native, pixels, CANVAS, CANVAS, CANVAS, true); }

void ask() {
    prompt_up = true;
    const pf_answer answer = backend.prompt(native, PROMPT_TEXT, "");
    prompt_up = false;
    const char* name = answer == pf_answer::yes ? "yes" : answer == pf_answer::no ? "no" : "failed";
    std::printf("answer %s\n", name);
    std::fflush(stdout);
}

int run_window(const char* expected_path) {
    for (int y = 0; y < CANVAS; ++y)
        for (int x = 0; x < CANVAS; ++x) pixels[y * CANVAS + x] = pattern_pixel(x, y);
    if (!write_pattern(expected_path)) {
        std::fprintf(stderr, "gv_sdl_probe: cannot write %s\n", expected_path);
        return 1;
    }
    if (!open_window()) return 1;
    show_pixels();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        backend.pump_events(true);
        const notifications seen = pending;
        pending = notifications{};
        if (seen.expose) {
            show_pixels();
            std::printf("expose\n");
        }
        if (seen.key) std::printf("key %d %d\n", seen.key_code, seen.system_key ? 1 : 0);
        if (seen.close) std::printf("close\n");
        std::fflush(stdout);
        if (seen.close || (seen.key && !seen.system_key)) ask();
    }
}

// A 9x9 box at a position that walks over the canvas, grey from the index.
void draw_box(int index) {
    const int cells = CANVAS / BOX_SIDE;
    const int x0 = (index % cells) * BOX_SIDE;
    const int y0 = (index / cells % cells) * BOX_SIDE;
    const std::uint32_t grey = static_cast<std::uint32_t>(index) & 0xFFu;
    const std::uint32_t colour = grey | grey << 8 | grey << 16;
    for (int y = y0; y < y0 + BOX_SIDE; ++y)
        for (int x = x0; x < x0 + BOX_SIDE; ++x) pixels[y * CANVAS + x] = colour;
}

double seconds_for_renders(bool with_backend) {
    const auto start = std::chrono::steady_clock::now();
    for (int render = 0; render < RENDERS_MEASURED; ++render)
        for (int i = 0; i < BOXES_PER_RENDER; ++i) {
            draw_box(i + render);
            if (with_backend) backend.pixels_changed(native, pixels, CANVAS, CANVAS, CANVAS, false);
        }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / RENDERS_MEASURED;
}

double seconds_per_forced_present() {
    constexpr int PRESENTS = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < PRESENTS; ++i) show_pixels();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / PRESENTS;
}

int run_present_cost() {
    if (!open_window()) return 1;
    show_pixels();
    // The fastest of several alternating rounds keeps other load out of
    // the comparison.
    constexpr int ROUNDS = 7;
    double plain = 1e9, shown = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        plain = std::min(plain, seconds_for_renders(false));
        shown = std::min(shown, seconds_for_renders(true));
    }
    const double present = seconds_per_forced_present();
    std::printf("render without presents: %.2f ms\n", plain * 1e3);
    std::printf("render with throttled presents: %.2f ms\n", shown * 1e3);
    std::printf("presents' share of a render: %.1f %%\n", (shown - plain) / shown * 100.0);
    std::printf("one forced present: %.3f ms\n", present * 1e3);
    backend.destroy_window(native);
    backend.close_display();
    return 0;
}

}  // namespace

// The platform core's side of the interface, reduced to what the probe needs.
void pf_notify_close(pf_window*) { pending.close = true; }
void pf_notify_key(pf_window*, int key, bool system_key) {
    pending.key = true;
    pending.key_code = key;
    pending.system_key = system_key;
}
void pf_notify_expose(pf_window*) {
    if (prompt_up)
        ++exposes_while_prompting;
    else
        pending.expose = true;
}
void pf_notify_other(pf_window*) {}
bool pf_wait_interrupted() { return false; }
void pf_serve_modal() {
    // Repaints requested while the prompt is up are served here, as the
    // core does.
    if (exposes_while_prompting > 0) {
        show_pixels();
        std::printf("served %d expose\n", exposes_while_prompting);
        std::fflush(stdout);
        exposes_while_prompting = 0;
    }
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "window") == 0) return run_window(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "present-cost") == 0) return run_present_cost();
    std::fprintf(stderr, "usage: gv_sdl_probe window EXPECTED.ppm | present-cost\n");
    return 2;
}
