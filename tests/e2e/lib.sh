# Shared helpers of the end-to-end window scripts: a private X server, waits
# with deadlines, window lookups, screenshots and checks. Sourced, not run.
#
# Every script exits 77 (skipped) when Xvfb, xdotool, xwininfo or ImageMagick
# are missing, 1 on the first failed check, 0 when all checks passed.

set -u

E2E_SKIP=77
WAIT_STEP=0.05          # seconds between two looks while waiting
DEFAULT_WAIT=30         # seconds before a wait gives up (a loaded machine starts X clients slowly)
SCREEN_GEOMETRY=1280x1024x24

# Layout of the prompt box (its top-left corner is 0, 0): centres of its
# buttons, for mouse clicks.
PROMPT_YES_X=128
PROMPT_YES_Y=94
PROMPT_NO_X=222
PROMPT_NO_Y=94
PROMPT_CLASS=grainview-prompt
WINDOW_CLASS=_drav

E2E_PIDS=()
XVFB_PID=

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() {
    echo "-- $*"
}

require_tools() {
    local tool
    for tool in Xvfb xdotool xwininfo import compare "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIP: $tool is not installed" >&2
            exit "$E2E_SKIP"
        fi
    done
}

# A program the build should have made; its absence is a failure.
require_file() {
    [ -x "$1" ] || fail "$1 is not built"
}

cleanup() {
    local pid
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
    [ -n "${E2E_WORK:-}" ] && [ -z "${E2E_KEEP:-}" ] && rm -rf "$E2E_WORK"
}

# Makes a scratch directory E2E_WORK and starts a private X server on a free
# display (the server picks it and reports it once it accepts clients).
start_session() {
    E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/gv-e2e.XXXXXX")
    trap cleanup EXIT
    local display_file=$E2E_WORK/display
    Xvfb -displayfd 3 -screen 0 "$SCREEN_GEOMETRY" -nolisten tcp \
        3>"$display_file" 2>"$E2E_WORK/xvfb.log" &
    XVFB_PID=$!
    local waited=0
    while ! grep -q '^[0-9]' "$display_file" 2>/dev/null; do
        kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb did not start: $(tail -n 3 "$E2E_WORK/xvfb.log")"
        sleep "$WAIT_STEP"
        waited=$((waited + 1))
        [ "$waited" -lt 200 ] || fail "Xvfb did not report a display"
    done
    export DISPLAY=":$(head -n 1 "$display_file")"
    unset WAYLAND_DISPLAY
    note "X server on $DISPLAY"
}

# Runs a command in the background and remembers it for the cleanup.
# The pid is left in LAST_PID.
spawn() {
    "$@" &
    LAST_PID=$!
    E2E_PIDS+=("$LAST_PID")
}

# wait_until SECONDS DESCRIPTION COMMAND...: retries COMMAND until it succeeds.
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep "$WAIT_STEP"
    done
}

# The id of the only mapped window of a class, or nothing.
window_of_class() {
    local ids
    ids=$(xdotool search --onlyvisible --class "^$1\$" 2>/dev/null) || return 1
    [ "$(printf '%s\n' "$ids" | wc -l)" -eq 1 ] || return 1
    printf '%s\n' "$ids"
}

has_window_of_class() {
    window_of_class "$1" >/dev/null
}

no_window_of_class() {
    ! xdotool search --onlyvisible --class "^$1\$" >/dev/null 2>&1
}

wait_for_window() {
    wait_until "$DEFAULT_WAIT" "a window of class $1" has_window_of_class "$1"
    window_of_class "$1"
}

# Gives a window the keyboard focus (there is no window manager to do it)
# and types keys into it.
type_keys() {
    local window=$1
    shift
    xdotool windowfocus --sync "$window" || fail "cannot focus window $window"
    xdotool key --clearmodifiers "$@"
}

click_at() {
    local window=$1 x=$2 y=$3
    xdotool mousemove --sync --window "$window" "$x" "$y" click 1
}

# "X Y WIDTH HEIGHT" of a window on the screen.
window_geometry() {
    xwininfo -id "$1" | awk '
        /Absolute upper-left X:/ { x = $NF }
        /Absolute upper-left Y:/ { y = $NF }
        /^ *Width:/ { w = $NF }
        /^ *Height:/ { h = $NF }
        END { print x, y, w, h }'
}

# The number of pixels in which two pictures differ; fails on a size mismatch.
pixels_differing() {
    compare -metric AE "$1" "$2" null: 2>&1
}

# expect_same_picture ACTUAL EXPECTED WHAT
expect_same_picture() {
    local differing
    differing=$(pixels_differing "$1" "$2")
    [ "$differing" = "0" ] || fail "$3: $differing pixels differ between $1 and $2"
}

# Whether a process has ended: gone, or a zombie waiting to be reaped.
has_ended() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -z "$state" ] || [ "$state" = Z ]
}

is_running() {
    ! has_ended "$1"
}

# wait_for_exit PID SECONDS: waits for a spawned process and leaves its exit
# status in EXIT_STATUS.
wait_for_exit() {
    wait_until "$2" "process $1 to end" has_ended "$1"
    wait "$1"
    EXIT_STATUS=$?
}

# Whether a process sits in a read of an empty pipe, or in the wait for one
# to have data, as a run does while its FIFO has none.
blocked_reading_pipe() {
    case $(cat "/proc/$1/wchan" 2>/dev/null) in
    *pipe_read* | *poll*) return 0 ;;
    *) return 1 ;;
    esac
}

# wait_until_blocked_reading PID: waits until the process waits for input;
# where the kernel does not tell, waits a fixed while instead.
wait_until_blocked_reading() {
    if [ "$(cat "/proc/$1/wchan" 2>/dev/null)" = 0 ]; then
        sleep 2
        return
    fi
    wait_until "$DEFAULT_WAIT" "process $1 to wait for input" blocked_reading_pipe "$1"
}
