/*
 * Tests window creation, the message queue, painting and modal prompts without a real display,
 * using a scripted backend that replays events and logs calls, and a headless one. The usual path
 * is to set a script, open the display, register a class, create a window, and then peek or get
 * messages and dispatch them to a window procedure that records what it receives. That record and
 * a validation switch are shared globals, so the fixture restores them before each test. The
 * script has to be set before the display opens, and a class must be registered before its window
 * is created.
 */
#include "support/scripted.h"
#include "platform/backends/headless.h"
#include "platform/pf_test_hooks.h"
#include "platform/system.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct received {
    pf_message_kind kind;
    std::intptr_t param_a;
};

// Global because the window procedure gets no pointer to the test; it holds what was dispatched,
// not what was merely queued.
std::vector<received> calls;
bool validate_on_repaint = true;

std::intptr_t recording_proc(pf_window* window, pf_message_kind kind, std::intptr_t a, std::intptr_t b) {
    calls.push_back({kind, a});
    // Damage keeps asking for a repaint until it is validated, and drain() ends only when no
    // message is left.
    if (kind == pf_message_kind::repaint && validate_on_repaint) pf_validate_window(window);
    return pf_default_proc(window, kind, a, b);
}

constexpr const char* CLASS = "test_class";

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        pf_reset();
        calls.clear();
        validate_on_repaint = true;
    }
    void TearDown() override { pf_reset(); }

    // The steps build on each other: registering needs an open display and creating needs the
    // class. The scripted backend is the only candidate, so no real display is touched.
    static pf_window* open_window(pf_script script = {}) {
        pf_scripted_set(std::move(script));
        const pf_backend* only[] = {&pf_backend_scripted};
        EXPECT_EQ(pf_open_display(only, 1), &pf_backend_scripted);
        const pf_window_class window_class{CLASS, recording_proc, PF_BLACK};
        EXPECT_TRUE(pf_register_class(&window_class));
        pf_window* window = pf_create_window(CLASS, "title", 1, 2, 50, 40);
        EXPECT_NE(window, nullptr);
        return window;
    }

    // Takes each message and dispatches it at once, so a repaint can be validated by the procedure
    // before the next peek. The returned kinds include messages whose window is gone, although no
    // procedure sees those.
    static std::vector<pf_message_kind> drain() {
        std::vector<pf_message_kind> kinds;
        pf_message message;
        while (pf_peek_message(&message)) {
            kinds.push_back(message.kind);
            pf_dispatch_message(&message);
        }
        return kinds;
    }
};

TEST_F(WindowTest, ClientSizeIsTheOuterSizeLessTheDecoration) {
    struct row {
        int caption, frame, outer_width, outer_height;
        int client_width, client_height;  // 0: creation fails
    };
    // The frame counts twice in each direction and the caption once in height: 408 - 2 * 4 = 400
    // and 431 - 23 - 2 * 4 = 400. In the third row the height falls to 30 - 30 = 0, in the fourth
    // the width to 10 - 2 * 5 = 0, and either one makes creation fail.
    const row rows[] = {
        {0, 0, 400, 400, 400, 400},
        {23, 4, 408, 431, 400, 400},
        {30, 0, 10, 30, 0, 0},
        {5, 5, 10, 100, 0, 0},
    };
    for (const row& r : rows) {
        // Each row needs its own decoration, so the state is reset and the display opened again
        // with a new script.
        pf_reset();
        pf_script script;
        script.caption_height = r.caption;
        script.frame_thickness = r.frame;
        pf_scripted_set(script);
        const pf_backend* only[] = {&pf_backend_scripted};
        pf_open_display(only, 1);
        const pf_window_class window_class{CLASS, recording_proc, PF_BLACK};
        ASSERT_TRUE(pf_register_class(&window_class));
        EXPECT_EQ(pf_caption_height(), r.caption);
        EXPECT_EQ(pf_frame_thickness(), r.frame);
        pf_window* window = pf_create_window(CLASS, "t", 257, 0, r.outer_width, r.outer_height);
        if (r.client_width == 0) {
            EXPECT_EQ(window, nullptr) << r.outer_width;
            continue;
        }
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(pf_window_client(window).width, r.client_width);
        EXPECT_EQ(pf_window_client(window).height, r.client_height);
        // The backend is given the client size, already less the decoration, while the position
        // passes through unchanged.
        const pf_script_window& made = pf_scripted_log().windows.back();
        EXPECT_EQ(made.class_name, CLASS);
        EXPECT_EQ(made.title, "t");
        EXPECT_EQ(made.x, 257);
        EXPECT_EQ(made.y, 0);
        EXPECT_EQ(made.client_width, r.client_width);
        EXPECT_EQ(made.client_height, r.client_height);
    }
}

TEST_F(WindowTest, ClassRegistrationFailures) {
    const pf_window_class good{CLASS, recording_proc, PF_BLACK};
    EXPECT_FALSE(pf_register_class(&good));  // no display yet
    pf_scripted_set({});
    const pf_backend* only[] = {&pf_backend_scripted};
    pf_open_display(only, 1);
    const pf_window_class no_proc{CLASS, nullptr, PF_BLACK};
    const pf_window_class no_name{"", recording_proc, PF_BLACK};
    EXPECT_FALSE(pf_register_class(&no_proc));
    EXPECT_FALSE(pf_register_class(&no_name));
    EXPECT_TRUE(pf_register_class(&good));
    EXPECT_FALSE(pf_register_class(&good));  // already registered
    EXPECT_EQ(pf_create_window("unknown", "t", 0, 0, 10, 10), nullptr);
    // Unregistering frees the name, so the registration that was refused above now succeeds.
    EXPECT_TRUE(pf_unregister_class(CLASS));
    EXPECT_TRUE(pf_register_class(&good));
}

TEST_F(WindowTest, DisplaySelectionTakesTheFirstThatOpens) {
    pf_script script;
    script.display_fails = true;
    pf_scripted_set(script);
    const pf_backend* order[] = {&pf_backend_scripted, &pf_backend_headless};
    EXPECT_EQ(pf_open_display(order, 2), &pf_backend_headless);
    // With only the failing backend on offer nothing opens, and the headless one from the call
    // before does not stay active.
    EXPECT_EQ(pf_open_display(order, 1), nullptr);
    EXPECT_EQ(pf_active_backend(), nullptr);
    int count = 0;
    const pf_backend* const* defaults = pf_default_backends(&count);
    ASSERT_GE(count, 1);
    // Headless stands last in the default order, so it is taken only when the backends before it
    // do not open.
    EXPECT_EQ(defaults[count - 1], &pf_backend_headless);
}

TEST_F(WindowTest, RepaintComesOnlyWhenNothingElseIsPendingAndUntilValidated) {
    pf_window* window = open_window();
    pf_show_window(window);
    EXPECT_TRUE(pf_has_damage(window));
    // The damage is older than both posted messages, yet its repaint is delivered after them.
    pf_post_message(window, pf_message_kind::other, 0, 0);
    pf_post_message(window, pf_message_kind::other, 0, 0);
    EXPECT_EQ(drain(), (std::vector{pf_message_kind::other, pf_message_kind::other, pf_message_kind::repaint}));
    EXPECT_FALSE(pf_has_damage(window));

    validate_on_repaint = false;
    pf_notify_expose(window);
    pf_message message;
    // The messages are peeked but not dispatched, so nothing validates the window and each peek
    // reports the same damage again.
    for (int i = 0; i < 3; ++i) {  // unvalidated damage keeps asking
        ASSERT_TRUE(pf_peek_message(&message));
        EXPECT_EQ(message.kind, pf_message_kind::repaint);
    }
    pf_validate_window(window);
    EXPECT_FALSE(pf_peek_message(&message));
}

TEST_F(WindowTest, BeginPaintClearsDamageAndErasesOnlyANewlyShownWindow) {
    pf_window* window = open_window();
    pf_pixels client = pf_window_client(window);
    // Any colour but black will do here; it shows whether beginning to paint erases the client
    // area.
    client.data[0] = 0x123456u;
    pf_show_window(window);
    pf_surface* surface = pf_begin_paint(window);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(pf_surface_pixels(surface).data, client.data);
    EXPECT_EQ(client.data[0], PF_BLACK);
    EXPECT_FALSE(pf_has_damage(window));
    pf_end_paint(surface);

    client.data[0] = 0x123456u;
    // An expose adds damage without asking for an erase, so the marked pixel survives this time.
    pf_notify_expose(window);
    surface = pf_begin_paint(window);
    EXPECT_EQ(client.data[0], 0x123456u);
    EXPECT_FALSE(pf_has_damage(window));
    pf_end_paint(surface);

    pf_notify_expose(window);
    pf_surface* plain = pf_get_window_surface(window);
    EXPECT_EQ(pf_surface_pixels(plain).data, client.data);
    EXPECT_TRUE(pf_has_damage(window));  // a plain context leaves the damage alone
    pf_release_window_surface(plain);
}

// A window's surfaces tell the backend of each change to its client pixels:
// drawn shapes without forcing, fills, copies and the erase of a newly shown
// window forcing a present. Once the window is gone they tell nothing.
TEST_F(WindowTest, SurfacesPresentTheirChangesThroughTheBackend) {
    pf_window* window = open_window();
    const pf_script_log& log = pf_scripted_log();
    pf_show_window(window);
    pf_surface* painted = pf_begin_paint(window);
    // Showing the window presents nothing by itself; the one present comes from the erase when
    // painting begins.
    EXPECT_EQ(log.presents, 1);
    EXPECT_EQ(log.forced_presents, 1) << "the erase of the newly shown window";
    pf_surface* plain = pf_get_window_surface(window);
    const pf_point square[] = {{1, 1}, {5, 1}, {5, 5}, {1, 5}};
    ASSERT_TRUE(pf_polygon(plain, square, 4));
    ASSERT_TRUE(pf_polygon(painted, square, 4));
    // The erase and two polygons make three presents. The polygons do not force, so the forced
    // count stays at one.
    EXPECT_EQ(log.presents, 3);
    EXPECT_EQ(log.forced_presents, 1);
    ASSERT_TRUE(pf_fill_black(plain, 10, 10));
    EXPECT_EQ(log.presents, 4);
    EXPECT_EQ(log.forced_presents, 2);
    // Client rows are 50 pixels apart, so this is pixel (1, 1), a corner of the square that the 10
    // by 10 fill has covered.
    EXPECT_EQ(pf_window_client(window).data[1 * 50 + 1], PF_BLACK);
    ASSERT_TRUE(pf_destroy_window(window));
    // Both surfaces outlive the window. Drawing on them still reports success but reaches no
    // backend, and they have to be handed back as usual.
    EXPECT_TRUE(pf_polygon(plain, square, 4));
    EXPECT_TRUE(pf_fill_black(painted, 10, 10));
    EXPECT_EQ(log.presents, 4);
    pf_end_paint(painted);
    pf_release_window_surface(plain);
}

TEST_F(WindowTest, DestroySendsTheDestroyMessageAndLaterMessagesReachNoWindow) {
    pf_window* window = open_window();
    pf_surface* surface = pf_get_window_surface(window);
    pf_post_message(window, pf_message_kind::other, 7, 0);
    pf_post_message(window, pf_message_kind::other, 8, 0);
    ASSERT_TRUE(pf_destroy_window(window));
    // Destroying calls the procedure directly and does not deliver the two posted messages, so the
    // record holds one entry.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, pf_message_kind::destroy);
    EXPECT_FALSE(pf_is_window(window));
    EXPECT_FALSE(pf_destroy_window(window));
    EXPECT_FALSE(pf_post_message(window, pf_message_kind::other, 0, 0));
    EXPECT_EQ(pf_surface_pixels(surface).data, nullptr);  // the context no longer draws anywhere
    EXPECT_EQ(pf_scripted_log().calls.back(), "destroy");

    pf_message message;
    // The queue keeps messages for a destroyed window. They can still be taken, but dispatching
    // one returns 0 without calling the procedure.
    ASSERT_TRUE(pf_peek_message(&message));
    EXPECT_EQ(message.param_a, 7);
    EXPECT_EQ(pf_dispatch_message(&message), 0);
    EXPECT_EQ(calls.size(), 1u);

    // A new window in the same slot does not receive the old window's messages.
    pf_window* again = pf_create_window(CLASS, "t", 0, 0, 10, 10);
    ASSERT_NE(again, nullptr);
    pf_post_message(again, pf_message_kind::close, 0, 0);
    // The old message with parameter 8 is still queued and comes out first. Only the close reaches
    // the procedure, which raises the record from one call to two.
    EXPECT_EQ(drain(), (std::vector{pf_message_kind::other, pf_message_kind::close}));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back().kind, pf_message_kind::close);
}

TEST_F(WindowTest, TranslateQueuesACharacterRightAfterACharacterKey) {
    struct row {
        pf_message_kind kind;
        int key;
        bool character;
    };
    const row rows[] = {
        {pf_message_kind::key_down, 'a', true},         {pf_message_kind::key_down, '\r', true},
        {pf_message_kind::key_down, 0x4000003A, false},  // a function key
        {pf_message_kind::system_key, 'x', false},      {pf_message_kind::close, 0, false},
    };
    pf_window* window = open_window();
    for (const row& r : rows) {
        pf_post_message(window, r.kind, r.key, 0);
        // Queued behind the key before translating, so it shows that the character goes in front
        // of messages already waiting.
        pf_post_message(window, pf_message_kind::other, 0, 0);
        pf_message message;
        ASSERT_TRUE(pf_peek_message(&message));
        pf_translate_message(&message);
        ASSERT_TRUE(pf_peek_message(&message));
        // A character key yields three messages, the others two. The extra peek brings both cases
        // to the same final message.
        if (r.character) {
            EXPECT_EQ(message.kind, pf_message_kind::character) << r.key;
            EXPECT_EQ(message.param_a, r.key);
            ASSERT_TRUE(pf_peek_message(&message));
        }
        EXPECT_EQ(message.kind, pf_message_kind::other) << r.key;
        EXPECT_EQ(pf_pending_messages(), 0);
    }
}

TEST_F(WindowTest, GetMessageDeliversInOrderAndStopsAtQuit) {
    pf_window* window = open_window();
    pf_post_message(window, pf_message_kind::other, 1, 0);
    pf_post_quit(3);
    // Posted after the quit to show that quitting keeps its place in the queue and discards
    // nothing behind it.
    pf_post_message(window, pf_message_kind::other, 2, 0);
    pf_message message;
    ASSERT_TRUE(pf_get_message(&message));
    EXPECT_EQ(message.param_a, 1);
    // False reports the quit, but the message is filled in all the same, with the exit code as its
    // first parameter.
    EXPECT_FALSE(pf_get_message(&message));
    EXPECT_EQ(message.kind, pf_message_kind::quit);
    EXPECT_EQ(message.param_a, 3);
    ASSERT_TRUE(pf_get_message(&message));
    EXPECT_EQ(message.param_a, 2);
}

TEST_F(WindowTest, GetMessageWithoutAnyWindowReturnsInsteadOfWaitingForever) {
    open_window();
    // Leaves neither a window nor an open display, so no message could arrive and waiting would
    // not end.
    pf_reset();
    pf_message message;
    EXPECT_FALSE(pf_get_message(&message));
}

TEST_F(WindowTest, ScriptedEventsArriveAtTheirPollNumbers) {
    pf_script script;
    script.events = {{2, pf_script_event_kind::key, 'k'},
                     {2, pf_script_event_kind::other},
                     {4, pf_script_event_kind::system_key, 'f'},
                     {9, pf_script_event_kind::close}};
    pf_window* window = open_window(script);
    std::vector<std::vector<pf_message_kind>> per_poll;
    // Each peek counts as one poll and hands over one message. Poll 2 brings two events, so the
    // second is left for poll 3, and the event due at 4 follows on time.
    for (int poll = 1; poll <= 4; ++poll) {
        pf_message message;
        std::vector<pf_message_kind> kinds;
        if (pf_peek_message(&message)) kinds.push_back(message.kind);
        per_poll.push_back(kinds);
    }
    using K = pf_message_kind;
    const std::vector<std::vector<K>> expected = {{}, {K::key_down}, {K::other}, {K::system_key}};
    EXPECT_EQ(per_poll, expected);
    // A wait delivers the next group without counting as a poll.
    pf_message message;
    // The close is scripted for poll 9, but an empty queue makes the call wait, and the wait
    // brings it early.
    ASSERT_TRUE(pf_get_message(&message));
    EXPECT_EQ(message.kind, K::close);
    EXPECT_EQ(pf_scripted_log().polls, 4);
    EXPECT_EQ(pf_scripted_log().waits, 1);
    EXPECT_EQ(pf_scripted_events_left(), 0);
    (void)window;
}

TEST_F(WindowTest, ModalPromptDropsOwnerInputAndServesRepaints) {
    pf_script script;
    // Due while the prompt is up: key and close are input for the owner and get dropped, the other
    // two must reach its procedure.
    script.prompts = {{.answer = pf_answer::no,
                       .while_up = {{0, pf_script_event_kind::key, 'z'},
                                    {0, pf_script_event_kind::close},
                                    {0, pf_script_event_kind::other},
                                    {0, pf_script_event_kind::expose}}}};
    pf_window* window = open_window(script);
    EXPECT_EQ(pf_prompt(window, "FINISH ?", ""), pf_answer::no);
    // The test has peeked nothing itself, so whatever is recorded was dispatched by the prompt
    // while it waited for its answer.
    std::vector<pf_message_kind> seen;
    for (const received& r : calls) seen.push_back(r.kind);
    EXPECT_EQ(seen, (std::vector{pf_message_kind::other, pf_message_kind::repaint}));
    EXPECT_EQ(pf_pending_messages(), 0);
    ASSERT_EQ(pf_scripted_log().prompts.size(), 1u);
    EXPECT_EQ(pf_scripted_log().prompts[0].text, "FINISH ?");
    EXPECT_TRUE(pf_scripted_log().prompts[0].owner_known);

    // Without a scripted answer the prompt says yes and the log counts it, so a test can notice a
    // prompt it did not expect.
    EXPECT_EQ(pf_prompt(window, "again", ""), pf_answer::yes);  // no answer scripted
    EXPECT_EQ(pf_scripted_log().unscripted_prompts, 1);
    ASSERT_TRUE(pf_destroy_window(window));
    // A destroyed owner gives a result of its own, distinct from yes and no.
    EXPECT_EQ(pf_prompt(window, "gone", ""), pf_answer::failed);
}

TEST_F(WindowTest, HeadlessWaitAsksTheWindowToCloseAndPromptsAnswerYes) {
    const pf_backend* only[] = {&pf_backend_headless};
    ASSERT_EQ(pf_open_display(only, 1), &pf_backend_headless);
    const pf_window_class window_class{CLASS, recording_proc, PF_BLACK};
    ASSERT_TRUE(pf_register_class(&window_class));
    pf_window* window = pf_create_window(CLASS, "t", 0, 0, 40, 30);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(pf_window_client(window).width, 40);
    pf_message message;
    // Headless has no events, so a peek finds nothing. A wait produces a close for the window
    // instead of blocking, which lets a message loop come to its end.
    EXPECT_FALSE(pf_peek_message(&message));
    ASSERT_TRUE(pf_get_message(&message));
    EXPECT_EQ(message.kind, pf_message_kind::close);
    EXPECT_EQ(message.window, window);
    EXPECT_EQ(pf_prompt(window, "FINISH ?", ""), pf_answer::yes);
}

TEST_F(WindowTest, ExecutablePathIsTheRunningProgram) {
    char path[260];
    const std::size_t length = pf_executable_path(path, sizeof path);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(path[0], '/');
    // Relies on the test program being built under this name.
    EXPECT_NE(std::string(path).find("platform_window_test"), std::string::npos);
    char tiny[5];
    // Five bytes hold four characters and the terminator. The result is the shortened length, not
    // the length of the full path.
    EXPECT_EQ(pf_executable_path(tiny, sizeof tiny), 4u);
    EXPECT_EQ(std::strlen(tiny), 4u);
}

}  // namespace
