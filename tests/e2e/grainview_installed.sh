#!/usr/bin/env bash
# grainview installed apart from its build: the screen module goes where the
# install rule puts it (lib/grainview/), the program into bin/ beside it, and
# the program finds the module there (and not in the build tree), shows its
# window on a real X server, holds it after the last frame and ends with
# status 0 when the prompt is confirmed. The plot, export and PNG modules go
# to the same place and are loaded from there, and only by the runs whose
# options need them.
#
#   grainview_installed.sh CMAKE BUILD_DIR GRAINVIEW GEN_FRAMES
. "$(dirname "$0")/lib.sh"

CMAKE=$1
BUILD_DIR=$(readlink -m "$2")
GRAINVIEW=$(readlink -m "$3")
GEN_FRAMES=$(readlink -m "$4")
require_tools
require_file "$GRAINVIEW"
require_file "$GEN_FRAMES"
start_session

cd "$E2E_WORK" || fail "no work directory"
PREFIX=$E2E_WORK/prefix
MODULE=$PREFIX/lib/grainview/gv_screen_sdl.so

note "the install rule puts the module in lib/grainview"
"$CMAKE" --install "$BUILD_DIR" --prefix "$PREFIX" >install.log 2>&1 || fail "install failed: $(tail -n 3 install.log)"
[ -f "$MODULE" ] || fail "no $MODULE after the install"
mkdir -p "$PREFIX/bin"
[ -x "$PREFIX/bin/grainview" ] || cp "$GRAINVIEW" "$PREFIX/bin/grainview" || fail "cannot copy the program"

"$GEN_FRAMES" --times 0 -o frames.txt || fail "gen_frames failed"

# The libraries of the plot, the export and the pictures, loaded by a run
# only with the option that needs them, from the installed modules.
HEAVY='libplplot|libhdf5|libgsl\.|libpng|gv_plot_module|gv_export_module|gv_png_module'
note "a headless run without options loads none of the optional libraries"
mkdir plain
env LD_DEBUG=files LD_DEBUG_OUTPUT="$E2E_WORK/plain/trace" "$PREFIX/bin/grainview" --headless -o plain frames.txt \
    >plain/console.txt 2>plain/errors.txt || fail "plain run failed: $(cat plain/errors.txt)"
if grep -E "file=[^ ]*($HEAVY)" plain/trace.*; then fail "a run without options loaded the above"; fi

note "--plot, --export and --png load their modules from lib/grainview"
mkdir full
env LD_DEBUG=files LD_DEBUG_OUTPUT="$E2E_WORK/full/trace" "$PREFIX/bin/grainview" --headless -o full \
    --plot full/plot.png --export full/fields.h5 --png full/pictures frames.txt \
    >full/console.txt 2>full/errors.txt || fail "run with the modules failed: $(cat full/errors.txt)"
for module in gv_plot_module gv_export_module gv_png_module; do
    [ -f "$PREFIX/lib/grainview/$module.so" ] || fail "no $module.so after the install"
    grep -q "file=$PREFIX/bin/../lib/grainview/$module.so " full/trace.* ||
        fail "the installed $module was not loaded: $(grep "$module" full/trace.* | head -n 3)"
    if grep -q "file=$BUILD_DIR/$module.so " full/trace.*; then fail "$module of the build tree was loaded"; fi
done
[ "$(head -c 8 full/plot.png | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "the plot is not a PNG"
[ "$(head -c 8 full/fields.h5 | od -An -tx1 | tr -d ' ')" = 894844460d0a1a0a ] || fail "the export is not HDF5"
grep -q "fields.h5:/frames/000001/sum_sq" full/fields.xmf || fail "the XDMF description does not name the fields"
[ "$(head -c 8 full/pictures/grain_0.png | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
    fail "no picture of checkpoint 0"
mkdir ld
spawn env LD_DEBUG=files LD_DEBUG_OUTPUT="$E2E_WORK/ld/trace" "$PREFIX/bin/grainview" frames.txt \
    >console.txt 2>errors.txt
RUN_PID=$LAST_PID

note "the window comes from the installed module"
MAIN=$(wait_for_window "$WINDOW_CLASS") || fail "no window of class $WINDOW_CLASS: $(cat errors.txt)"
grep -q "file=$PREFIX/bin/../lib/grainview/gv_screen_sdl.so " ld/trace.* ||
    fail "the installed module was not loaded: $(grep gv_screen_sdl ld/trace.* | head -n 3)"
if grep -q "file=$BUILD_DIR/gv_screen_sdl.so " ld/trace.*; then
    fail "the module of the build tree was loaded"
fi
if grep -q "no display" errors.txt; then fail "ran without a window: $(cat errors.txt)"; fi

note "the window stays after the last frame; Yes at the prompt ends the run"
wait_until "$DEFAULT_WAIT" "the first checkpoint" grep -q "time 0.000000" console.txt
sleep 1
is_running "$RUN_PID" || fail "the run ended without a prompt"
type_keys "$MAIN" x
PROMPT=$(wait_for_window "$PROMPT_CLASS") || fail "no prompt after a key"
click_at "$PROMPT" "$PROMPT_YES_X" "$PROMPT_YES_Y"
wait_for_exit "$RUN_PID" "$DEFAULT_WAIT"
[ "$EXIT_STATUS" -eq 0 ] || fail "exit status $EXIT_STATUS: $(cat errors.txt)"
[ "$(wc -l <grain_0.dat)" -eq 2 ] || fail "grain_0.dat has $(wc -l <grain_0.dat) lines"
echo "PASS"
