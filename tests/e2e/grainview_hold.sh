#!/usr/bin/env bash
# grainview on a real X server, after the last frame: the window's class,
# title, place and size; the screen matches the picture the run saved; the
# window stays until the prompt is confirmed, a close request raises the
# prompt, No keeps the window with its picture, Yes ends the run with
# status 0 and the snapshot files of the checkpoints in the file.
#
#   grainview_hold.sh GRAINVIEW GEN_FRAMES WM_CLOSE SCREENSHOT.png
. "$(dirname "$0")/lib.sh"

GRAINVIEW=$(readlink -m "$1")
GEN_FRAMES=$(readlink -m "$2")
WM_CLOSE=$(readlink -m "$3")
SCREENSHOT=$(readlink -m "$4")
require_tools
require_file "$GRAINVIEW"
require_file "$GEN_FRAMES"
require_file "$WM_CLOSE"
start_session

cd "$E2E_WORK" || fail "no work directory"
"$GEN_FRAMES" --times 0,60 -o frames.txt || fail "gen_frames failed"
mkdir png
spawn "$GRAINVIEW" --png png frames.txt >console.txt 2>errors.txt
RUN_PID=$LAST_PID

MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS"
wait_until 20 "the picture of checkpoint 60" test -s png/grain_60.png

note "class, title, place and size"
title=$(xdotool getwindowname "$MAIN")
[ "$title" = "$(readlink -f "$GRAINVIEW")" ] || fail "title is '$title'"
[ "$(window_geometry "$MAIN")" = "257 0 400 400" ] || fail "geometry is $(window_geometry "$MAIN")"

note "the window stays after the last frame"
sleep 1
is_running "$RUN_PID" || fail "the run ended without a prompt: $(cat errors.txt)"
no_window_of_class "$PROMPT_CLASS" || fail "a prompt came up by itself"

note "the screen shows the saved picture"
import -window "$MAIN" shown.png
expect_same_picture shown.png png/grain_60.png "window in the hold"

note "a close request raises the prompt; No keeps the window and its picture"
"$WM_CLOSE" "$MAIN" || fail "cannot send the close request"
PROMPT=$(wait_for_window "$PROMPT_CLASS") || fail "no prompt after the close request"
import -window root -crop 400x400+257+0 +repage "$SCREENSHOT"
xdotool key n
wait_until "$DEFAULT_WAIT" "the prompt to go" no_window_of_class "$PROMPT_CLASS"
sleep 1
is_running "$RUN_PID" || fail "the run ended after No"
has_window_of_class "$WINDOW_CLASS" || fail "the window went after No"
import -window "$MAIN" repainted.png
expect_same_picture repainted.png png/grain_60.png "window after No"

note "a key raises the prompt again; Yes ends the run with status 0"
type_keys "$MAIN" x
PROMPT=$(wait_for_window "$PROMPT_CLASS") || fail "no prompt after a key"
click_at "$PROMPT" "$PROMPT_YES_X" "$PROMPT_YES_Y"
wait_for_exit "$RUN_PID" "$DEFAULT_WAIT"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS: $(cat errors.txt)"
no_window_of_class "$WINDOW_CLASS" || fail "the window outlived the run"

note "one snapshot block for each checkpoint of the file"
[ "$(echo grain_*.dat)" = "grain_0.dat grain_60.dat" ] || fail "snapshot files: $(echo grain_*.dat)"
for t in 0 60; do
    [ "$(wc -l <grain_$t.dat)" -eq 2 ] || fail "grain_$t.dat has $(wc -l <grain_$t.dat) lines"
done
[ "$(tr -d '\r' <console.txt)" = "$(printf 'time 0.000000\ntime 60.000000')" ] ||
    fail "console: $(cat console.txt)"
echo "PASS"
