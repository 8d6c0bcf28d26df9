#!/usr/bin/env bash
# grainview on a real X server, fed through a FIFO so that the run waits in
# the middle of the file: a key pressed then is handled only once frames
# come again; the prompt stops the reading, No lets the run go on to the
# next checkpoint, and Yes at a later key ends the run with status 0 and the
# snapshot files of exactly the checkpoints reached.
#
#   grainview_key_during_run.sh GRAINVIEW GEN_FRAMES
. "$(dirname "$0")/lib.sh"

GRAINVIEW=$(readlink -m "$1")
GEN_FRAMES=$(readlink -m "$2")
require_tools
require_file "$GRAINVIEW"
require_file "$GEN_FRAMES"
start_session

# Frames between checkpoints give the run polls while nothing else happens;
# a handful is more than the window's queued messages ahead of the key.
FILLER_TIMES=61,62,63,64,65,66,67,68
FILLER_COUNT=8
QUIET_SECONDS=1

cd "$E2E_WORK" || fail "no work directory"
"$GEN_FRAMES" --times 0 -o frame_0.txt || fail "gen_frames failed"
"$GEN_FRAMES" --seed 4 --times 60 -o frame_60.txt || fail "gen_frames failed"
"$GEN_FRAMES" --seed 2 --times "$FILLER_TIMES" -o fillers.txt || fail "gen_frames failed"
"$GEN_FRAMES" --seed 3 --times 100 -o checkpoint_100.txt || fail "gen_frames failed"

# split_at_half FILE FRAMES: FILE.head is FILE up to half of its first
# frame, FILE.tail the rest; a feed that ends with a head leaves the run
# waiting in the middle of a frame.
split_at_half() {
    local half=$(($(stat -c %s "$1") / $2 / 2))
    head -c "$half" "$1" >"$1.head"
    tail -c +$((half + 1)) "$1" >"$1.tail"
}
split_at_half frame_60.txt 1
split_at_half fillers.txt "$FILLER_COUNT"

mkfifo frames.fifo
# Held open for writing (and reading, so that opening does not block) for
# the whole test: the run sees no end of file between the feeds.
exec 3<>frames.fifo

mkdir png
spawn "$GRAINVIEW" --png png frames.fifo >console.txt 2>errors.txt 3>&-
RUN_PID=$LAST_PID

# feed FILE...: writes the files into the FIFO in the background, through
# one process (so that the cleanup can end it); its pid is left in
# E2E_FEEDER.
feed() {
    spawn cat "$@" >&3
    E2E_FEEDER=$LAST_PID
}

note "the first picture stays on the window while the run waits"
feed frame_0.txt frame_60.txt.head
MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS"
# The pictures are put in place when the run ends; a checkpoint's snapshot
# block follows its drawing.
wait_until 20 "the snapshot of checkpoint 0" test -s grain_0.dat
wait_until_blocked_reading "$RUN_PID"
import -window "$MAIN" shown_0.png

feed frame_60.txt.tail fillers.txt.head
wait_until 20 "the snapshot of checkpoint 60" test -s grain_60.dat
wait_until_blocked_reading "$RUN_PID"

note "a key while the run waits for frames raises no prompt yet"
type_keys "$MAIN" x
sleep "$QUIET_SECONDS"
no_window_of_class "$PROMPT_CLASS" || fail "the prompt came up while no frame was read"

note "with more frames the prompt comes up and the reading stops"
feed fillers.txt.tail checkpoint_100.txt fillers.txt.head
wait_until 20 "the prompt" has_window_of_class "$PROMPT_CLASS"
sleep "$QUIET_SECONDS"
[ ! -e grain_100.dat ] || fail "checkpoint 100 was drawn while the prompt was up"
is_running "$E2E_FEEDER" || fail "all frames were read while the prompt was up"

note "No lets the run go on to the next checkpoint"
xdotool key n
wait_until "$DEFAULT_WAIT" "the prompt to go" no_window_of_class "$PROMPT_CLASS"
wait_until 20 "the snapshot of checkpoint 100" test -s grain_100.dat
is_running "$RUN_PID" || fail "the run ended after No: $(cat errors.txt)"
wait_until_blocked_reading "$RUN_PID"

note "Yes at the next key ends the run with status 0"
type_keys "$MAIN" x
sleep "$QUIET_SECONDS"
no_window_of_class "$PROMPT_CLASS" || fail "the prompt came up while no frame was read"
feed fillers.txt.tail
wait_until 20 "the prompt" has_window_of_class "$PROMPT_CLASS"
xdotool key Return
wait_for_exit "$RUN_PID" "$DEFAULT_WAIT"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS: $(cat errors.txt)"
no_window_of_class "$WINDOW_CLASS" || fail "the window outlived the run"
exec 3>&-

note "the window at checkpoint 0 was the picture saved for it"
expect_same_picture shown_0.png png/grain_0.png "window at checkpoint 0"
[ "$(echo png/*)" = "png/grain_0.png png/grain_100.png png/grain_60.png" ] || fail "pictures: $(echo png/*)"

note "snapshot files of exactly the checkpoints reached"
[ "$(echo grain_*.dat)" = "grain_0.dat grain_100.dat grain_60.dat" ] ||
    fail "snapshot files: $(echo grain_*.dat)"
for t in 0 60 100; do
    [ "$(wc -l <grain_$t.dat)" -eq 2 ] || fail "grain_$t.dat has $(wc -l <grain_$t.dat) lines"
done
[ "$(tr -d '\r' <console.txt)" = "$(printf 'time 0.000000\ntime 60.000000\ntime 100.000000')" ] ||
    fail "console: $(cat console.txt)"
echo "PASS"
