/*
 * Drives the window side of the drawing layer through a scripted backend: creation, repaints, the
 * closing prompt, polling, the final hold and the fallback to headless. A pf_script lists timed
 * events and prompt answers; gw_poll or gw_hold consumes them, and pf_scripted_log tells the test
 * what was asked of the platform. Most tests run once per drawing mode. Their central concern is
 * the snapshot that a prompt or hold takes from window to memory, since repaints copy from that
 * memory. The script must be set before the backend opens, and global state is reset between runs.
 */
#include "graphics/gw_state.h"
#include "graphics/gw_test_hooks.h"
#include "support/scripted.h"
#include "platform/backends/headless.h"
#include "platform/pf_test_hooks.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int CANVAS = 400;
constexpr std::uint32_t WHITE = 0xFFFFFFu;
// Neither the cleared black nor the default white drawing colour, so leftover damage can be told
// from both.
constexpr std::uint32_t SCRIBBLE = 0x00FF00u;

using E = pf_script_event_kind;

std::vector<std::uint32_t> pixels_of(pf_pixels view) {
    std::vector<std::uint32_t> all;
    for (int y = 0; y < view.height; ++y)
        all.insert(all.end(), view.data + y * view.stride, view.data + y * view.stride + view.width);
    return all;
}

bool all_black(const std::vector<std::uint32_t>& pixels) {
    // An empty list counts as not black, so a view with no pixels cannot pass the check.
    return !pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return p == PF_BLACK; });
}

std::vector<std::uint32_t> window_pixels() { return pixels_of(pf_window_client(gw_window)); }

// The memory surface: the backing copy in GW_DIRECT, the back buffer in GW_BUFFERED.
pf_surface* memory_surface() { return gw_mode == GW_BUFFERED ? draw_dc : aux_dc; }
std::vector<std::uint32_t> memory_pixels() { return pixels_of(pf_surface_pixels(memory_surface())); }

// Paints the whole window client area directly, as if its content were lost.
void scribble_on_window() {
    const pf_pixels view = pf_window_client(gw_window);
    // Fills stride times height in one run, so any row padding is overwritten too.
    std::fill_n(view.data, static_cast<std::size_t>(view.stride) * view.height, SCRIBBLE);
}

// A picture on the window: in GW_BUFFERED drawn and flushed.
void show_box(double x1, double y1, double x2, double y2) {
    gw_box(x1, y1, x2, y2);
    // In GW_DIRECT the box is already on the window and the flush changes nothing, so one helper
    // serves both modes.
    gw_flush();
}

// The parameter is the drawing mode. It decides which surface is the window, so many expectations
// below branch on it.
class ViewerTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { gw_reset_for_tests(); }
    void TearDown() override { gw_reset_for_tests(); }

    // The script goes in first, because the window is created inside gw_open and the script can
    // shape it or make it fail. The final check on the active backend matters: a window that could
    // not be made would fall back to headless, and the script would then have no effect.
    static void open(pf_script script = {}, int width = CANVAS, int height = CANVAS) {
        pf_scripted_set(std::move(script));
        gw_choose_backend(&pf_backend_scripted);
        gw_set_size(width, height);
        gw_open(GetParam());
        gw_set_origin(0, 0);
        ASSERT_NE(gw_window, nullptr);
        ASSERT_EQ(pf_active_backend(), &pf_backend_scripted);
    }
    static int prompts() { return static_cast<int>(pf_scripted_log().prompts.size()); }
    // Takes one message off the queue, so it can be asked once per quit. The pending count is
    // tested first to avoid asking an empty queue; pf_get_message returns false when the message
    // it took is the quit.
    static bool quit_is_next() {
        pf_message message;
        return pf_pending_messages() > 0 && !pf_get_message(&message);
    }
};

INSTANTIATE_TEST_SUITE_P(BothModes, ViewerTest, ::testing::Values(GW_DIRECT, GW_BUFFERED),
                         [](const auto& info) { return info.param == GW_DIRECT ? "direct" : "buffered"; });

TEST_P(ViewerTest, WindowIsMadeWithTheClassTitlePlacementAndOuterSize) {
    struct row {
        int caption, frame, width, height;
    };
    // Three decorations, one of them zero, and one canvas that is not square, so a mix-up of width
    // and height or of caption and frame would show.
    const row rows[] = {{23, 4, CANVAS, CANVAS}, {0, 0, CANVAS, CANVAS}, {19, 3, 300, 200}};
    char executable[GW_TITLE_CAPACITY];
    pf_executable_path(executable, sizeof executable);
    for (const row& r : rows) {
        gw_reset_for_tests();
        pf_script script;
        script.caption_height = r.caption;
        script.frame_thickness = r.frame;
        open(script, r.width, r.height);
        const pf_script_log& log = pf_scripted_log();
        ASSERT_EQ(log.windows.size(), 1u);
        const pf_script_window& made = log.windows[0];
        EXPECT_EQ(made.class_name, "_drav");
        EXPECT_EQ(made.title, executable);
        EXPECT_EQ(made.x, 257);
        EXPECT_EQ(made.y, 0);
        // The core takes the decoration off the outer size: the client area is the canvas.
        EXPECT_EQ(made.client_width, r.width) << r.caption << "," << r.frame;
        EXPECT_EQ(made.client_height, r.height) << r.caption << "," << r.frame;
        // Compares the whole list, so an extra call or a changed order fails as well.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"create", "raise", "show"}));
    }
}

TEST_P(ViewerTest, SurfacesTakeTheirRolesPerMode) {
    open();
    // The window is what gets drawn on in GW_DIRECT, but only the target of the flush in
    // GW_BUFFERED.
    pf_surface* window_role = GetParam() == GW_BUFFERED ? aux_dc : draw_dc;
    EXPECT_TRUE(pf_is_window_surface(window_role));
    EXPECT_FALSE(pf_is_window_surface(memory_surface()));
    // Equal data pointers show that a surface is a view of the window's or bitmap's own memory and
    // not a copy that could fall out of step.
    EXPECT_EQ(pf_surface_pixels(window_role).data, pf_window_client(gw_window).data);
    EXPECT_EQ(pf_surface_pixels(memory_surface()).data, pf_bitmap_pixels(backing_bitmap).data);
    EXPECT_EQ(pf_bitmap_pixels(backing_bitmap).width, CANVAS);
    EXPECT_EQ(pf_bitmap_pixels(backing_bitmap).height, CANVAS);
    EXPECT_TRUE(all_black(memory_pixels()));
    EXPECT_EQ(gw_window_surface(), window_role);
    // GW_DIRECT paints on opening, which takes the damage of showing; a
    // plain context leaves it for a repaint request.
    EXPECT_EQ(pf_has_damage(gw_window), GetParam() == GW_BUFFERED);
}

// The repaint row of the message table, on both surfaces set apart: which
// way it copies, for each mode and snapshot flag.
TEST_P(ViewerTest, RepaintValidatesAndCopiesByModeAndFlags) {
    struct row {
        int prompt_flag, exit_flag;
        bool copies;
    };
    const bool direct = GetParam() == GW_DIRECT;
    // GW_DIRECT copies memory to the window on each repaint. GW_BUFFERED does so only while a
    // snapshot flag is set, because otherwise its memory is a half-drawn next picture.
    const row rows[] = {{0, 0, direct}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
    for (const row& r : rows) {
        gw_reset_for_tests();
        open();
        gw_box(10, 10, 50, 50);  // on the window in GW_DIRECT, the back buffer in GW_BUFFERED
        // In GW_DIRECT the box already makes the window differ from the black memory. In
        // GW_BUFFERED the scribble gives the window content of its own, so a copy would be
        // noticed.
        if (!direct) scribble_on_window();
        const auto memory_before = memory_pixels();
        const auto window_before = window_pixels();
        ASSERT_NE(memory_before, window_before);
        // The flags are set by hand to isolate the repaint decision from the prompt and hold that
        // normally set them.
        prompt_snapshot_taken = r.prompt_flag;
        exit_snapshot_taken = r.exit_flag;
        pf_notify_expose(gw_window);
        // The handler is called directly, without the queue, so it must clear the damage itself.
        EXPECT_EQ(gw_window_proc(gw_window, pf_message_kind::repaint, 0, 0), 0);
        EXPECT_FALSE(pf_has_damage(gw_window));
        EXPECT_EQ(window_pixels(), r.copies ? memory_before : window_before) << r.prompt_flag << r.exit_flag;
        // The copy goes one way: a repaint must not write the window back into memory.
        EXPECT_EQ(memory_pixels(), memory_before);
    }
}

TEST_P(ViewerTest, MessageTableHandlesEachMessage) {
    struct row {
        pf_message_kind kind;
        bool prompts;
        bool posts_quit;
    };
    const row rows[] = {
        {pf_message_kind::destroy, false, true},  {pf_message_kind::close, true, false},
        {pf_message_kind::key_down, true, false}, {pf_message_kind::system_key, false, false},
        {pf_message_kind::other, false, false},   {pf_message_kind::character, false, false},
    };
    for (const row& r : rows) {
        gw_reset_for_tests();
        pf_script script;
        // Answering no keeps the window alive, so the checks after the call can still read it.
        // Kinds that do not prompt leave the answer unused.
        script.prompts = {{.answer = pf_answer::no}};
        open(script);
        show_box(10, 10, 50, 50);
        const auto window_before = window_pixels();
        // The same 'q' goes with each kind, so it is the kind and not the key that decides whether
        // to prompt.
        EXPECT_EQ(gw_window_proc(gw_window, r.kind, 'q', 0), 0);
        EXPECT_EQ(prompts(), r.prompts ? 1 : 0) << static_cast<int>(r.kind);
        // The destroy message only posts the quit. It does not set quit_requested, and as the
        // window was not really destroyed it still exists below.
        EXPECT_EQ(quit_is_next(), r.posts_quit) << static_cast<int>(r.kind);
        EXPECT_TRUE(pf_is_window(gw_window));
        EXPECT_EQ(window_pixels(), window_before);
        EXPECT_EQ(quit_requested, 0);
    }
    gw_reset_for_tests();
    open();
    gw_window_proc(gw_window, pf_message_kind::close, 0, 0);
    ASSERT_EQ(prompts(), 1);
    EXPECT_EQ(pf_scripted_log().prompts[0].text, "FINISH ?");
    EXPECT_EQ(pf_scripted_log().prompts[0].caption, "");
    EXPECT_TRUE(pf_scripted_log().prompts[0].owner_known);
}

TEST_P(ViewerTest, DeclinedPromptLeavesTheRunAsItWas) {
    pf_script script;
    script.events = {{1, E::close}, {3, E::key, 'x'}};
    script.prompts = {{.answer = pf_answer::no}, {.answer = pf_answer::no}};
    open(script);
    show_box(10, 10, 50, 50);
    // Kept to prove that a declined prompt leaves the surfaces in place instead of making new
    // ones.
    pf_surface* const surfaces[] = {draw_dc, aux_dc};
    // Goes on past the last event, numbered 3, so a delayed effect of either prompt would still be
    // caught.
    for (int poll = 1; poll <= 5; ++poll) EXPECT_EQ(gw_poll(), 0) << poll;
    EXPECT_EQ(prompts(), 2);
    EXPECT_EQ(quit_requested, 0);
    // The flag is cleared again after a no. Left set, it would make later GW_BUFFERED repaints
    // copy the back buffer onto the window.
    EXPECT_EQ(prompt_snapshot_taken, 0);
    EXPECT_TRUE(pf_is_window(gw_window));
    EXPECT_EQ(draw_dc, surfaces[0]);
    EXPECT_EQ(aux_dc, surfaces[1]);
    EXPECT_EQ(pf_pending_messages(), 0);
    EXPECT_EQ(std::count(pf_scripted_log().calls.begin(), pf_scripted_log().calls.end(), "destroy"), 0);
    // The snapshot put the window's picture into memory.
    EXPECT_EQ(memory_pixels(), window_pixels());
    // Rules out two black pictures being equal. In GW_BUFFERED the flush had cleared the back
    // buffer, so only the snapshot can have put the box there.
    EXPECT_FALSE(all_black(window_pixels()));
}

TEST_P(ViewerTest, AnyAnswerButNoEndsTheRun) {
    // A box that fails to show counts as agreement, so a run can still be ended when the prompt
    // cannot be answered.
    for (pf_answer answer : {pf_answer::yes, pf_answer::failed}) {
        gw_reset_for_tests();
        pf_script script;
        script.events = {{1, E::key, 'y'}};
        script.prompts = {{.answer = answer}};
        open(script);
        // Saved before the poll so that the window's end can be checked by its old handle.
        pf_window* window = gw_window;
        EXPECT_EQ(gw_poll(), 1);
        EXPECT_EQ(quit_requested, 1);
        EXPECT_EQ(draw_dc, nullptr);
        EXPECT_EQ(aux_dc, nullptr);
        EXPECT_EQ(backing_bitmap, nullptr);
        EXPECT_FALSE(pf_is_window(window));
        EXPECT_EQ(pf_scripted_log().calls.back(), "destroy");
        EXPECT_EQ(prompt_snapshot_taken, GetParam() == GW_BUFFERED ? 1 : 0);
        // The key's character went to the box's modal loop; the quit is queued.
        EXPECT_TRUE(quit_is_next());
        EXPECT_EQ(gw_poll(), 1);  // never reset
    }
}

TEST_P(ViewerTest, OneMessagePerPoll) {
    pf_script script;
    script.events = {{1, E::other}, {1, E::system_key, 'f'}, {1, E::expose}, {1, E::other}, {1, E::close}};
    script.prompts = {{.answer = pf_answer::no}};
    open(script);
    // All five events come due together. The first three polls take other, system_key and the
    // second other, and the fourth reaches the close; the expose takes no turn, because it marks
    // damage instead of queueing a message.
    const int expected_prompts[] = {0, 0, 0, 1};
    for (int poll = 0; poll < 4; ++poll) {
        // Before the first poll the events have not been delivered, so the damage check starts
        // with the second.
        if (poll > 0) {
            EXPECT_TRUE(pf_has_damage(gw_window)) << "the repaint waits behind queued messages";
        }
        gw_poll();
        EXPECT_EQ(prompts(), expected_prompts[poll]) << "poll " << poll + 1;
    }
    EXPECT_FALSE(pf_has_damage(gw_window));  // served by the prompt's modal loop
}

TEST_P(ViewerTest, RepaintsBeforeAndAfterADeclinedPrompt) {
    pf_script script;
    script.events = {{1, E::expose}, {2, E::close}, {3, E::expose}};
    script.prompts = {{.answer = pf_answer::no}};
    open(script);
    show_box(10, 10, 50, 50);
    const auto first_picture = window_pixels();
    gw_poll();  // repaint before any snapshot
    if (GetParam() == GW_DIRECT) {
        // GW_DIRECT drawing goes to the window alone and the memory copy is refreshed by a
        // snapshot, not by gw_flush, so this early repaint wipes the box.
        EXPECT_TRUE(all_black(window_pixels())) << "the memory surface's initial black covers the drawing";
    } else {
        EXPECT_EQ(window_pixels(), first_picture) << "only validated";
    }
    EXPECT_FALSE(pf_has_damage(gw_window));

    show_box(100, 100, 150, 150);
    const auto at_prompt = window_pixels();
    gw_poll();  // declined prompt
    // Drawn after the snapshot. GW_DIRECT puts it on the window only; in GW_BUFFERED it joins the
    // snapshot left in the back buffer, and the flush shows both boxes.
    show_box(200, 200, 250, 250);
    const auto after_prompt = window_pixels();
    ASSERT_NE(after_prompt, at_prompt);
    gw_poll();  // repaint after the declined prompt
    if (GetParam() == GW_DIRECT) {
        // The repaint brings back the snapshot, so the box at 200 is lost and the one at 100
        // stays.
        EXPECT_EQ(window_pixels(), at_prompt) << "shows the picture of the prompt's moment";
    } else {
        EXPECT_EQ(window_pixels(), after_prompt) << "only validated again";
    }
}

TEST_P(ViewerTest, RepaintsAreServedWhileThePromptIsUp) {
    std::vector<std::uint32_t> at_prompt;
    std::vector<std::uint32_t> while_up;
    bool damage_while_up = true;
    pf_script script;
    script.events = {{1, E::close}};
    // The hooks run in order: on_show spoils the window once the snapshot is taken, the expose
    // then asks for a repaint, and inspect reads the result before the answer is given. The lambda
    // captures locals by reference, so they are declared ahead of the script.
    script.prompts = {{.answer = pf_answer::no,
                       .on_show = scribble_on_window,
                       .while_up = {{0, E::expose}, {0, E::key, 'k'}, {0, E::close}},
                       .inspect = [&] {
                           while_up = window_pixels();
                           damage_while_up = pf_has_damage(gw_window);
                       }}};
    open(script);
    show_box(10, 10, 50, 50);
    at_prompt = window_pixels();
    gw_poll();
    EXPECT_FALSE(damage_while_up);
    // Holds in GW_BUFFERED too, because the snapshot flag is set while the box is up and lets the
    // repaint copy.
    EXPECT_EQ(while_up, at_prompt) << "the repaint restored the picture from memory";
    EXPECT_EQ(prompts(), 1);
    // Extra polls give a key or close left in the queue the chance to raise a second prompt.
    for (int poll = 0; poll < 3; ++poll) gw_poll();
    EXPECT_EQ(prompts(), 1) << "input to the window while the box was up went nowhere";
}

TEST_P(ViewerTest, ExitHoldTakesItsSnapshotAndEndsOnlyWithTheQuitMessage) {
    std::vector<std::uint32_t> memory_in_hold;
    pf_script script;
    // Repaint, other and system key must not end the hold. The key is answered with no and the
    // close with yes, so two prompts are expected.
    script.events = {{10, E::expose}, {11, E::other}, {12, E::system_key, 'f'}, {13, E::key, 'n'}, {14, E::close}};
    script.prompts = {{.answer = pf_answer::no, .inspect = [&] { memory_in_hold = memory_pixels(); }},
                      {.answer = pf_answer::yes}};
    open(script);
    show_box(10, 10, 50, 50);
    // Left unflushed on purpose. In GW_BUFFERED the back buffer now differs from the window, and
    // the hold's snapshot must replace it with what was shown.
    gw_box(300, 300, 350, 350);  // GW_BUFFERED: in the back buffer only; GW_DIRECT: on the window
    const auto shown = window_pixels();
    gw_hold();
    const pf_script_log& log = pf_scripted_log();
    EXPECT_EQ(prompts(), 2);
    // No stall means the hold ended through the scripted yes and not because the script ran out.
    EXPECT_EQ(log.stalls, 0);
    EXPECT_EQ(pf_scripted_events_left(), 0);
    EXPECT_EQ(quit_requested, 1);
    EXPECT_EQ(exit_snapshot_taken, GetParam() == GW_BUFFERED ? 1 : 0);
    EXPECT_EQ(memory_in_hold, shown) << "the window's picture went to memory";
    EXPECT_EQ(log.calls.back(), "destroy");
}

TEST_P(ViewerTest, ExitHoldKeepsWaitingAfterADeclinedPrompt) {
    pf_script script;
    script.events = {{10, E::close}};
    script.prompts = {{.answer = pf_answer::no}};
    open(script);
    gw_hold();
    // The script ran out after the declined prompt; the hold went on waiting
    // until the backend's stand-in close was confirmed.
    EXPECT_EQ(pf_scripted_log().stalls, 1);
    EXPECT_EQ(pf_scripted_log().unscripted_prompts, 1);
    EXPECT_EQ(prompts(), 2);
}

TEST_P(ViewerTest, ExitHoldAfterAnEarlyConfirmationReturnsAtOnce) {
    pf_script script;
    // The other message and the key are due with the close but come after the yes, so they are
    // leftovers the hold must deal with.
    script.events = {{1, E::close}, {1, E::other}, {1, E::key, 'z'}};
    script.prompts = {{.answer = pf_answer::yes}};
    open(script);
    EXPECT_EQ(gw_poll(), 1);
    gw_hold();
    EXPECT_EQ(prompts(), 1);
    // Zero waits shows that the hold returned without blocking, and zero pending messages below
    // shows that it left nothing queued. The key 'z' raised no second prompt.
    EXPECT_EQ(pf_scripted_log().waits, 0);
    EXPECT_EQ(exit_snapshot_taken, 0);
    EXPECT_EQ(pf_pending_messages(), 0);
}

TEST_P(ViewerTest, AbandonEndsTheWindowWithoutAPromptOrAHold) {
    open();
    gw_abandon();
    EXPECT_EQ(gw_window, nullptr);
    EXPECT_EQ(draw_dc, nullptr);
    // The hold must accept a run whose window is already gone: no wait, no prompt.
    gw_hold();
    EXPECT_EQ(prompts(), 0);
    EXPECT_EQ(pf_scripted_log().waits, 0);
}

TEST_P(ViewerTest, FailedWindowFallsBackToHeadlessWhoseHoldEndsByItself) {
    struct row {
        bool display_fails, window_fails;
    };
    // The display can fail to start or the window can fail to be made, and both must lead to the
    // same headless run.
    for (const row& r : {row{false, true}, row{true, false}}) {
        gw_reset_for_tests();
        pf_script script;
        script.display_fails = r.display_fails;
        script.window_fails = r.window_fails;
        pf_scripted_set(script);
        gw_choose_backend(&pf_backend_scripted);
        gw_set_size(CANVAS, CANVAS);
        ::testing::internal::CaptureStderr();
        gw_open(GetParam());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only the automatic choice reports it";
        EXPECT_EQ(pf_active_backend(), &pf_backend_headless);
        ASSERT_NE(gw_window, nullptr);
        ASSERT_NE(draw_dc, nullptr);
        ASSERT_NE(aux_dc, nullptr);
        gw_set_origin(0, 0);
        show_box(10, 10, 20, 20);
        // Indexes with CANVAS as the row length: world (15, 15) is row 385, column 15. A white
        // pixel there shows that drawing works after the fallback.
        EXPECT_EQ(pf_surface_pixels(gw_window_surface()).data[(CANVAS - 15) * CANVAS + 15], WHITE);
        // Nobody can close a headless run, so this call has to end without a scripted event or the
        // test would hang.
        gw_hold();
        EXPECT_EQ(quit_requested, 1);
        EXPECT_FALSE(pf_is_window(gw_window));
    }
}

// The layer decides by the backend's flags alone: whether drawing is
// watched, and whether a window that cannot be made sends the run to the
// offscreen backend. The backends here are the scripted one with its flags
// changed.
TEST(ViewerBackendFlags, WatchedAndFallBackFollowTheFlags) {
    struct row {
        bool shows_pixels, needs_display;
        bool watched, falls_back;
    };
    // The four flag pairs show that the results are independent: watched follows shows_pixels, and
    // falling back follows needs_display.
    const row rows[] = {
        {true, true, true, true},
        {false, true, false, true},
        {true, false, true, false},
        {false, false, false, false},
    };
    for (const row& r : rows) {
        gw_reset_for_tests();
        // A changed copy leaves the shared scripted backend as it was for other tests.
        pf_backend backend = pf_backend_scripted;
        backend.shows_pixels = r.shows_pixels;
        backend.needs_display = r.needs_display;
        pf_script script;
        script.window_fails = true;
        pf_scripted_set(script);
        gw_choose_backend(&backend);
        gw_set_size(CANVAS, CANVAS);
        ::testing::internal::CaptureStderr();
        gw_open(GW_DIRECT);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(pf_active_backend(), r.falls_back ? &pf_backend_headless : &backend)
            << r.shows_pixels << r.needs_display;
        // Without a fallback the failed window leaves gw_window null, while the chosen backend
        // stays active.
        EXPECT_EQ(gw_window != nullptr, r.falls_back);
        // After a fallback the headless backend answers, so drawing is unwatched even when the
        // first backend shows pixels.
        EXPECT_EQ(gw_drawing_is_watched(), r.falls_back ? false : r.watched) << r.shows_pixels << r.needs_display;
        // The attempt is logged although it failed, and one entry means it was not repeated.
        EXPECT_EQ(pf_scripted_log().windows.size(), 1u);
        // The platform keeps a pointer to the backend: close it while the
        // backend is still in scope.
        gw_reset_for_tests();
    }
}

TEST(ViewerHold, ReturnsAtOnceWhenNoWindowWasEverOpened) {
    gw_reset_for_tests();
    pf_scripted_set({});
    gw_hold();
    EXPECT_EQ(pf_scripted_log().waits, 0);
    EXPECT_EQ(exit_snapshot_taken, 0);
    // The hold must not start a backend merely to find that there is nothing to wait for.
    EXPECT_EQ(pf_active_backend(), nullptr);
}

TEST(ViewerDisplayChoice, AutomaticWithoutADisplayRunsHeadlessAndSaysSo) {
    gw_reset_for_tests();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // Pins SDL to X11, which cannot start without DISPLAY. Left to choose, SDL might find another
    // driver that works and no fallback would happen.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    gw_set_size(CANVAS, CANVAS);
    ::testing::internal::CaptureStderr();
    gw_open(GW_DIRECT);
    // The whole text is compared, so the notice must appear once with nothing else on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "grainview: no display: running without a window\n");
    EXPECT_EQ(pf_active_backend(), &pf_backend_headless);
    EXPECT_NE(draw_dc, nullptr);
    gw_reset_for_tests();

    // Headless chosen by the caller is not a surprise, so the same backend now starts silently.
    gw_choose_display(gw_display::headless);
    ::testing::internal::CaptureStderr();
    gw_open(GW_DIRECT);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pf_active_backend(), &pf_backend_headless);
    gw_reset_for_tests();
}

}  // namespace
