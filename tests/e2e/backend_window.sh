#!/usr/bin/env bash
# The SDL display backend on a real X server, driven by gv_sdl_probe: the
# window's class, title, place and size, its pixels on the screen, key and
# close notifications, and every way of answering the prompt.
#
#   backend_window.sh PROBE WM_CLOSE
. "$(dirname "$0")/lib.sh"

PROBE=$(readlink -m "$1")
WM_CLOSE=$(readlink -m "$2")
require_tools
require_file "$PROBE"
require_file "$WM_CLOSE"
start_session

LOG=$E2E_WORK/probe.log
spawn "$PROBE" window "$E2E_WORK/expected.ppm" >"$LOG" 2>&1
PROBE_PID=$LAST_PID
wait_until "$DEFAULT_WAIT" "the probe to be ready" grep -qx ready "$LOG"
MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS"

note "class, title, place and size"
[ "$(xdotool getwindowname "$MAIN")" = gv_sdl_probe ] || fail "title is '$(xdotool getwindowname "$MAIN")'"
[ "$(window_geometry "$MAIN")" = "257 0 400 400" ] || fail "geometry is $(window_geometry "$MAIN")"

note "the screen shows the pixels exactly"
import -window "$MAIN" "$E2E_WORK/shown.png"
expect_same_picture "$E2E_WORK/shown.png" "$E2E_WORK/expected.ppm" "window after the first present"

answers_seen() {
    grep -c '^answer ' "$LOG"
}

answers_more_than() {
    [ "$(answers_seen)" -gt "$1" ]
}

system_keys_seen() {
    grep -c '^key .* 1$' "$LOG"
}

system_keys_more_than() {
    [ "$(system_keys_seen)" -gt "$1" ]
}

# raise_prompt TRIGGER: a key typed on the window or the window manager's
# close request; the box must come up and take the keyboard.
raise_prompt() {
    case $1 in
    close) "$WM_CLOSE" "$MAIN" || fail "cannot send the close request" ;;
    *) xdotool key "$1" ;;
    esac
    PROMPT=$(wait_for_window "$PROMPT_CLASS") || fail "no prompt after $1"
}

# answer_prompt HOW: keys typed into the focused box, a click on a button,
# or the close request sent to the box itself.
answer_prompt() {
    case $1 in
    click-yes) click_at "$PROMPT" "$PROMPT_YES_X" "$PROMPT_YES_Y" ;;
    click-no) click_at "$PROMPT" "$PROMPT_NO_X" "$PROMPT_NO_Y" ;;
    close-box) "$WM_CLOSE" "$PROMPT" ;;
    *) xdotool key $1 ;;
    esac
}

note "prompt answers"
# trigger | answer | expected answer
CASES="
x         | n             | no
close     | y             | yes
space     | Return        | yes
x         | Tab Return    | no
close     | Tab Tab space | yes
Right     | Left space    | no
x         | Right KP_Enter | no
x         | Escape        | no
space     | n             | no
close     | click-no      | no
x         | click-yes     | yes
close     | close-box     | no
"
while IFS='|' read -r trigger how expected; do
    trigger=$(echo $trigger) how=$(echo $how) expected=$(echo $expected)
    [ -n "$trigger" ] || continue
    before=$(answers_seen)
    raise_prompt "$trigger"
    answer_prompt "$how"
    wait_until "$DEFAULT_WAIT" "an answer to '$how'" answers_more_than "$before"
    got=$(grep '^answer ' "$LOG" | tail -n 1)
    [ "$got" = "answer $expected" ] || fail "$trigger then '$how' gave '$got', not 'answer $expected'"
    wait_until "$DEFAULT_WAIT" "the prompt to go" no_window_of_class "$PROMPT_CLASS"
    is_running "$PROBE_PID" || fail "the probe ended"
done <<<"$CASES"

note "the key held down that raised the prompt is no answer, at its release neither"
before=$(answers_seen)
xdotool keydown space
PROMPT=$(wait_for_window "$PROMPT_CLASS") || fail "no prompt after a space held down"
# Longer than the server's delay before it repeats a key held down.
sleep 1.5
xdotool keyup space
sleep 1
[ "$(answers_seen)" -eq "$before" ] || fail "the space that raised the prompt answered it: $(grep '^answer ' "$LOG" | tail -n 1)"
has_window_of_class "$PROMPT_CLASS" || fail "the prompt went without an answer"
xdotool key n
wait_until "$DEFAULT_WAIT" "an answer to n" answers_more_than "$before"
[ "$(grep '^answer ' "$LOG" | tail -n 1)" = "answer no" ] || fail "n gave $(grep '^answer ' "$LOG" | tail -n 1)"
wait_until "$DEFAULT_WAIT" "the prompt to go" no_window_of_class "$PROMPT_CLASS"

note "while the prompt is up the window's input is dropped and its repaints served"
raise_prompt x
notified_before=$(grep -c -e '^key ' -e '^close$' "$LOG")
"$WM_CLOSE" "$MAIN" || fail "cannot send the close request"
type_keys "$MAIN" z
# Mapping the window anew exposes all of it.
xdotool windowunmap --sync "$MAIN" windowmap --sync "$MAIN"
wait_until "$DEFAULT_WAIT" "the repaint to be served" grep -q '^served ' "$LOG"
type_keys "$PROMPT" n
wait_until "$DEFAULT_WAIT" "the prompt to go" no_window_of_class "$PROMPT_CLASS"
sleep 0.3
[ "$(grep -c -e '^key ' -e '^close$' "$LOG")" -eq "$notified_before" ] ||
    fail "input to the window got through while the prompt was up"
xdotool windowfocus --sync "$MAIN"

note "system keys are notified as such and raise no prompt"
for key in alt+x F10; do
    before=$(system_keys_seen)
    xdotool key "$key"
    wait_until "$DEFAULT_WAIT" "the system key $key" system_keys_more_than "$before"
done
sleep 0.3
no_window_of_class "$PROMPT_CLASS" || fail "a system key raised the prompt"
grep -q '^key 120 0$' "$LOG" || fail "the key x was not notified as a plain key"

note "the close request is a close notification"
grep -qx close "$LOG" || fail "no close notification"

note "after the prompts the window shows its pixels again"
import -window "$MAIN" "$E2E_WORK/after.png"
expect_same_picture "$E2E_WORK/after.png" "$E2E_WORK/expected.ppm" "window after the prompts"
kill "$PROBE_PID"
wait "$PROBE_PID" 2>/dev/null
wait_until "$DEFAULT_WAIT" "the window to go" no_window_of_class "$WINDOW_CLASS"

note "without a font the prompt fails, with one line on stderr"
printf '<?xml version="1.0"?>\n<fontconfig></fontconfig>\n' >"$E2E_WORK/no-fonts.conf"
LOG=$E2E_WORK/probe-without-fonts.log
FONTCONFIG_FILE=$E2E_WORK/no-fonts.conf spawn "$PROBE" window "$E2E_WORK/expected.ppm" \
    >"$LOG" 2>"$E2E_WORK/errors.txt"
wait_until "$DEFAULT_WAIT" "the probe to be ready" grep -qx ready "$LOG"
MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS"
xdotool key x
wait_until "$DEFAULT_WAIT" "an answer" answers_more_than 0
[ "$(grep '^answer ' "$LOG")" = "answer failed" ] || fail "without a font: $(grep '^answer ' "$LOG")"
[ "$(wc -l <"$E2E_WORK/errors.txt")" -eq 1 ] &&
    grep -q '^grainview: cannot show the prompt: ' "$E2E_WORK/errors.txt" ||
    fail "stderr without a font: $(cat "$E2E_WORK/errors.txt")"
echo "PASS"
