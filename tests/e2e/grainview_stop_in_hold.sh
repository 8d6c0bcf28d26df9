#!/usr/bin/env bash
# grainview on a real X server: a stop signal ends the window's hold after
# the last frame at once, and so it does while the prompt is up; the exit
# status is 128 + the signal's number, the message counts the frames
# processed, and the snapshot files are whole.
#
#   grainview_stop_in_hold.sh GRAINVIEW GEN_FRAMES
. "$(dirname "$0")/lib.sh"

GRAINVIEW=$(readlink -m "$1")
GEN_FRAMES=$(readlink -m "$2")
require_tools
require_file "$GRAINVIEW"
require_file "$GEN_FRAMES"
start_session

cd "$E2E_WORK" || fail "no work directory"
"$GEN_FRAMES" --times 0,30,60 -o frames.txt || fail "gen_frames failed"

# run_to_hold DIR: starts a run in DIR and waits for its hold.
run_to_hold() {
    mkdir "$1"
    (cd "$1" && exec "$GRAINVIEW" ../frames.txt >console.txt 2>errors.txt) &
    RUN_PID=$!
    E2E_PIDS+=("$RUN_PID")
    MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS"
    wait_until 20 "the last checkpoint" test -s "$1/grain_60.dat"
    sleep 0.5
    is_running "$RUN_PID" || fail "the run ended without a hold: $(cat "$1/errors.txt")"
}

# stopped_as DIR SIGNAL STATUS: the run ended by SIGNAL within a few
# seconds (the hold itself would last until the prompt is answered; what
# the run still does is finish its outputs, whose flush to storage can take
# a second or more on a busy disk).
stopped_as() {
    kill -s "$2" "$RUN_PID"
    wait_for_exit "$RUN_PID" 5
    [ "$EXIT_STATUS" -eq "$3" ] || fail "exit status $EXIT_STATUS after $2, not $3"
    [ "$(tail -n 1 "$1/errors.txt")" = "grainview: stopped by SIG$2 after frame 3" ] ||
        fail "stderr: $(cat "$1/errors.txt")"
    for t in 0 60; do
        [ "$(wc -l <"$1/grain_$t.dat")" -eq 2 ] || fail "$1/grain_$t.dat has $(wc -l <"$1/grain_$t.dat") lines"
    done
}

note "SIGTERM in the hold"
run_to_hold hold
stopped_as hold TERM 143

note "SIGINT while the prompt is up"
run_to_hold prompt
type_keys "$MAIN" x
wait_for_window "$PROMPT_CLASS" >/dev/null || fail "no prompt after a key"
stopped_as prompt INT 130
no_window_of_class "$PROMPT_CLASS" || fail "the prompt outlived the run"
echo "PASS"
