// The graphics window layer: one window with a fixed-size canvas, a drawing
// state (canvas size, origin, colour), a world-to-device transform and filled
// box, quadrilateral and polygon primitives, message handling with the
// "FINISH ?" prompt, a poll for the main loop and the exit hold.
//
// World coordinates are doubles in pixel units with y upwards; device points
// are int columns and rows counted from the canvas' top-left corner.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

inline constexpr int GW_DIRECT = 1;    // primitives draw on the window; memory keeps a backing copy
inline constexpr int GW_BUFFERED = 2;  // primitives draw into a memory back buffer shown by gw_flush

struct gw_point {
    int x;
    int y;
};

struct pf_brush;

// The program's conversion of a real to an int: truncation toward zero
// through a signed 64-bit value whose low 32 bits are kept; NaN, infinities
// and values outside the 64-bit range give 0. It does not depend on the
// floating-point rounding mode.
inline int gw_truncate(double value) {
    constexpr double TWO_POW_63 = 9223372036854775808.0;
    if (!(value > -TWO_POW_63 && value < TWO_POW_63)) return 0;
    const auto wide = static_cast<std::int64_t>(value);
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

// Drawing state setters; values are stored unchanged.
void gw_set_size(int width, int height);
void gw_set_origin(int x, int y);
void gw_set_color(int red, int green, int blue);

// Primitives, filled and outlined in the current colour.
void gw_box(double x1, double y1, double x2, double y2);
void gw_fill_quad(double x1, double y1, double x2, double y2, double x3, double y3, double x4, double y4);
void gw_polygon(const gw_point* points, int count, pf_brush* brush);

void gw_flush();
void gw_clear();

// Window.
int gw_open(int mode);
int gw_poll();

// What ends the exit hold and a prompt at once (a stop signal): checked
// between the slices of every wait for the window's messages. A prompt
// ended so counts as Yes.
void gw_end_waits_when(bool (*stop)());

// Whether gw_open says "no display: running without a window" when it
// falls back (true by default; a quiet run says nothing).
void gw_set_notes(bool shown);

// Which display gw_open uses. Automatic tries the screen and falls back to
// running without a window (with one line on stderr) when none can be opened.
enum class gw_display { automatic, headless };
void gw_choose_display(gw_display choice);

// False when nothing on a screen shows the window (headless): only the
// picture left at the end of drawing can then be seen, through a PNG.
bool gw_drawing_is_watched();

// The canvas as the window shows it now, encoded as an 8-bit RGB PNG.
// Returns false and sets reason to a one-line reason (no path in it) on
// failure.
bool gw_encode_canvas_png(std::string& png, std::string& reason);

// The exit hold, called once the frames are done: keeps the window up with
// its last picture, serving its messages, until the "FINISH ?" prompt is
// confirmed. Returns at once when there is no window: none was opened, it
// was abandoned, or an earlier prompt was confirmed. Without a screen the
// offscreen backend asks to close and confirms by itself, so it ends too.
void gw_hold();

// Ends the window without the prompt and without the exit hold; used when the
// run stops on an error.
void gw_abandon();
