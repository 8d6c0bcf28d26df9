#!/usr/bin/env bash
# grainview-mpi under mpirun at 1 to 4 ranks against grainview on the same
# frames: every snapshot file byte for byte, standard output, the messages
# (grainview's lines, named by the program that wrote them) and the exit
# status. Skipped (77) only when mpirun is missing.
#
# same_bytes.sh GRAINVIEW_MPI GRAINVIEW GEN_FRAMES PHASEFIELD CASE
set -uo pipefail
mpi_program=$1 program=$2 gen_frames=$3 phasefield=$4 case=$5

command -v mpirun > /dev/null || { echo "mpirun not found: skipped"; exit 77; }
# Containers: no single-copy transfers between ranks, which need ptrace
# rights they rarely give.
export OMPI_MCA_btl_vader_single_copy_mechanism=none
# Oversubscribed ranks that wait give their core away instead of polling it.
export OMPI_MCA_mpi_yield_when_idle=1
mpirun=(mpirun --quiet --allow-run-as-root --oversubscribe)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run_ref DIR ARGS...: grainview in DIR; run_mpi RANKS DIR ARGS...: the
# same with grainview-mpi. Each leaves out.txt, err.txt and status.
run_ref() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (cd "$dir" && "$program" --headless "$@" > out.txt 2> err.txt; echo $? > status)
}
run_mpi() {
    local ranks=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    # A file size limit (rank_file_limit) is set in each rank: mpirun and
    # MPI's start-up keep files of their own.
    local rank=("$mpi_program")
    [ -n "${rank_file_limit:-}" ] && rank=(bash -c "ulimit -f $rank_file_limit && exec \"\$@\"" rank "$mpi_program")
    (cd "$dir" && "${mpirun[@]}" -n "$ranks" "${rank[@]}" --threads 2 "$@" > out.txt 2> err.all; echo $? > status
     # Open MPI's own notes are not the program's lines.
     grep '^grainview-mpi: ' err.all | sed 's/^grainview-mpi: /grainview: /' > err.txt)
}

# same DIR_REF DIR_MPI [EXTRA_ERR]: the outputs of the two runs agree;
# EXTRA_ERR is a line the MPI run prints besides grainview's.
same() {
    local ref=$1 mpi=$2 extra=${3:-}
    local what="$mpi against $ref"
    cmp -s "$ref/out.txt" "$mpi/out.txt" || {
        fail "$what: standard output differs: $(diff "$ref/out.txt" "$mpi/out.txt" | head -5)"
        head -40 "$mpi/err.all"  # all the ranks wrote, Open MPI's and the sanitizers' lines too
    }
    if [ -n "$extra" ]; then
        grep -qxF "grainview: $extra" "$mpi/err.txt" || fail "$what: no line '$extra'"
        grep -vxF "grainview: $extra" "$mpi/err.txt" > "$mpi/err.rest"
    else
        cp "$mpi/err.txt" "$mpi/err.rest"
    fi
    cmp -s "$ref/err.txt" "$mpi/err.rest" || fail "$what: messages differ: $(diff "$ref/err.txt" "$mpi/err.rest" | head -5)"
    cmp -s "$ref/status" "$mpi/status" || fail "$what: exit status $(cat "$mpi/status"), not $(cat "$ref/status")"
    local ref_files mpi_files
    ref_files=$(cd "$ref" && ls grain_*.dat 2> /dev/null)
    mpi_files=$(cd "$mpi" && ls grain_*.dat 2> /dev/null)
    [ "$ref_files" = "$mpi_files" ] || fail "$what: snapshot files '$mpi_files', not '$ref_files'"
    for f in $ref_files; do
        # A link or a FIFO put there by the test stays one (and is not read).
        if [ -L "$ref/$f" ] || [ -p "$ref/$f" ]; then
            [ "$(stat -c %F "$ref/$f")" = "$(stat -c %F "$mpi/$f")" ] || fail "$what: $f is now $(stat -c %F "$mpi/$f")"
            continue
        fi
        cmp -s "$ref/$f" "$mpi/$f" || fail "$what: $f differs"
    done
    # The pictures (--png png), none when the run failed.
    ref_files=$(cd "$ref" && ls -A png 2> /dev/null)
    mpi_files=$(cd "$mpi" && ls -A png 2> /dev/null)
    [ "$ref_files" = "$mpi_files" ] || fail "$what: pictures '$mpi_files', not '$ref_files'"
    for f in $ref_files; do
        if [ -d "$ref/png/$f" ]; then  # put there by the test
            [ -d "$mpi/png/$f" ] || fail "$what: $f is no longer a directory"
            continue
        fi
        cmp -s "$ref/png/$f" "$mpi/png/$f" || fail "$what: picture $f differs"
    done
}

odd_grid=10,12,14
odd_frames() {
    "$phasefield" --grid $odd_grid --grains 24 --threads 2 --times 0,30,60,90,100 --format g -o odd.txt
}

case $case in
grid64)
    # 64^3 frames of gen_frames, also with CR LF line ends; checkpoint 300
    # not reached (a warning); a frame between checkpoints not summed.
    "$gen_frames" --times 0,30,60,100,150,200 -o f.txt
    "$gen_frames" --crlf --times 0,60,100 --seed 2 -o crlf.txt
    run_ref ref ../f.txt
    run_ref ref_crlf --checkpoints 0,100 ../crlf.txt
    [ "$(cat ref/status)" = 0 ] && [ -s ref/grain_200.dat ] || fail "grainview did not run"
    for n in 1 2 3 4; do
        run_mpi $n mpi$n ../f.txt
        same ref mpi$n
    done
    run_mpi 3 mpi_crlf --checkpoints 0,100 ../crlf.txt
    same ref_crlf mpi_crlf
    ;;
odd)
    # An odd grid (1680 points, not a multiple of 64) of %g values from the
    # phase-field tool; checkpoints given, one with a tolerance.
    odd_frames
    run_ref ref --grid $odd_grid --checkpoints 0,59.5,90,100 --tolerance 0.5 ../odd.txt
    for n in 1 2 3 4; do
        run_mpi $n mpi$n --grid $odd_grid --checkpoints 0,59.5,90,100 --tolerance 0.5 ../odd.txt
        same ref mpi$n
    done
    # As many lines as a point a line would make, but two points on one
    # line and one point on two lines: where a run holds both, it reads its
    # points right; where they are in different runs (frames 3 and 4 at 3
    # ranks), the frames from the first on are read by rank 0 alone. The
    # same bytes both ways; one rank reads the frames one after another
    # like grainview.
    reshape() {  # JOINED_FRAME JOINED_POINT CUT_FRAME CUT_POINT, from 0
        awk -v joined=$(($1 * 1681 + 2 + $2)) -v cut_at=$(($3 * 1681 + 2 + $4)) '
            NR == joined { printf "%s ", $0; next }
            NR == cut_at { sub(/ /, "\n") }
            { print }' odd.txt
    }
    reshape 2 600 2 900 > within.txt  # both in the second of 3 runs
    run_ref ref_within --grid $odd_grid --checkpoints 0,60,90,100 ../within.txt
    run_mpi 3 mpi_within --grid $odd_grid --checkpoints 0,60,90,100 ../within.txt
    same ref_within mpi_within
    reshape 2 100 3 900 > joined.txt
    run_ref ref_joined --grid $odd_grid --checkpoints 0,60,90,100 ../joined.txt
    run_mpi 1 mpi_joined_1 --grid $odd_grid --checkpoints 0,60,90,100 ../joined.txt
    same ref_joined mpi_joined_1
    run_mpi 3 mpi_joined --grid $odd_grid --checkpoints 0,60,90,100 ../joined.txt
    same ref_joined mpi_joined \
        "warning: '../joined.txt' is not laid out as a time line and one line a point from frame 3 on: rank 0 reads it alone from there (slower, the same results)"
    # Lines that do not make whole frames: all read by rank 0.
    head -n -1 joined.txt > short.txt
    run_ref ref_short --grid $odd_grid ../short.txt
    run_mpi 2 mpi_short --grid $odd_grid ../short.txt
    same ref_short mpi_short \
        "warning: '../short.txt' is not laid out as a time line and one line a point from frame 1 on: rank 0 reads it alone from there (slower, the same results)"
    # A grid that does not fit the file: grainview's message.
    run_ref ref_grid --grid 10,12,13 ../odd.txt
    run_mpi 2 mpi_grid --grid 10,12,13 ../odd.txt
    same ref_grid mpi_grid
    grep -q "is --grid right" mpi_grid/err.txt || fail "no grid hint: $(cat mpi_grid/err.txt)"
    ;;
bad)
    # A bad token in frame 3: grainview's line, exit status 1, the blocks of
    # the frames before it alone, at every rank count; also in the first
    # point of a run and in a frame's time. A time below the one before:
    # grainview's warning.
    odd_frames
    frame_lines=1681
    for spot in "$((2 * frame_lines + 2 + 700)) s/\$/x/" "$((2 * frame_lines + 2 + 64)) s/^/@/" \
                "$((2 * frame_lines + 1)) s/^/-/" "$((3 * frame_lines + 1)) s/^/x/"; do
        line=${spot%% *}
        sed "${line}${spot#* }" odd.txt > bad.txt
        run_ref ref_bad_$line --grid $odd_grid --checkpoints 0,30,60,90 ../bad.txt
        grep -q ':.*frame [34]' ref_bad_$line/err.txt || fail "line $line: grainview found no bad frame: $(cat ref_bad_$line/err.txt)"
        for n in 1 2 4; do
            run_mpi $n mpi_bad_${line}_$n --grid $odd_grid --checkpoints 0,30,60,90 ../bad.txt
            same ref_bad_$line mpi_bad_${line}_$n
        done
    done
    ;;
pictures)
    # The pictures of the checkpoints at 1 to 4 ranks, whose runs of points
    # are not whole planes: the default one, slices along i and k, grains
    # coloured with the time label; on the 64^3 frames and the odd grid.
    "$gen_frames" --times 0,30,60,100,150,200 -o f.txt
    odd_frames
    picture_cases=("--slice i=37" "--slice k=63 --picture-label" "--picture-colour grains --picture-label --slice j=5")
    odd_cases=("" "--slice i=9" "--slice k=13 --picture-colour grains --picture-label" "--picture-colour grains")
    for c in "" "${picture_cases[@]}"; do
        name=grid64$(echo "$c" | tr -dc 'a-z0-9')
        run_ref ref_$name --png png $c ../f.txt
        [ "$(cat ref_$name/status)" = 0 ] && [ -s ref_$name/png/grain_200.png ] || fail "$c: grainview made no pictures"
        for n in 1 2 3 4; do
            run_mpi $n mpi_${name}_$n --png png $c ../f.txt
            same ref_$name mpi_${name}_$n
        done
    done
    for c in "${odd_cases[@]}"; do
        name=odd$(echo "$c" | tr -dc 'a-z0-9')
        run_ref ref_$name --grid $odd_grid --checkpoints 0,59.5,100 --tolerance 0.5 --png png $c ../odd.txt
        [ -s ref_$name/png/grain_59.5.png ] || fail "$c: grainview made no odd pictures"
        for n in 1 2 3 4; do
            run_mpi $n mpi_${name}_$n --grid $odd_grid --checkpoints 0,59.5,100 --tolerance 0.5 --png png $c ../odd.txt
            same ref_$name mpi_${name}_$n
        done
    done
    # A flat grid: the default picture is its plane, split among the ranks.
    "$phasefield" --grid 50,36,1 --grains 12 --threads 2 --times 0,30,60,100 --format g -o flat.txt
    for c in "" "--picture-colour grains"; do
        name=flat$(echo "$c" | tr -dc 'a-z0-9')
        run_ref ref_$name --grid 50,36,1 --png png $c ../flat.txt
        [ -s ref_$name/png/grain_100.png ] || fail "$c: grainview made no flat pictures"
        for n in 2 3 4; do
            run_mpi $n mpi_${name}_$n --grid 50,36,1 --png png $c ../flat.txt
            same ref_$name mpi_${name}_$n
        done
    done
    # Frames read by rank 0 alone from the fourth on (lines that are not a
    # point each): the same pictures.
    awk -v joined=$((2 * 1681 + 2 + 100)) -v cut_at=$((3 * 1681 + 2 + 900)) '
        NR == joined { printf "%s ", $0; next }
        NR == cut_at { sub(/ /, "\n") }
        { print }' odd.txt > joined.txt
    for c in "" "--picture-colour grains --slice i=3"; do
        name=joined$(echo "$c" | tr -dc 'a-z0-9')
        run_ref ref_$name --grid $odd_grid --checkpoints 0,60,90,100 --png png $c ../joined.txt
        run_mpi 3 mpi_$name --grid $odd_grid --checkpoints 0,60,90,100 --png png $c ../joined.txt
        same ref_$name mpi_$name \
            "warning: '../joined.txt' is not laid out as a time line and one line a point from frame 3 on: rank 0 reads it alone from there (slower, the same results)"
        [ -s mpi_$name/png/grain_100.png ] || fail "$c: no pictures of frames read by rank 0"
    done
    # A bad frame: no picture put in place, the exit status and message of
    # grainview. A picture that cannot be written (a directory in its
    # place): grainview's message, no other picture in place.
    sed "$((3 * 1681 + 2 + 700)) s/\$/x/" odd.txt > bad.txt
    run_ref ref_bad --grid $odd_grid --png png ../bad.txt
    run_mpi 2 mpi_bad --grid $odd_grid --png png ../bad.txt
    same ref_bad mpi_bad
    [ "$(cat mpi_bad/status)" = 1 ] && [ -z "$(ls -A mpi_bad/png)" ] || fail "a failed run left pictures"
    for d in ref_dir mpi_dir; do mkdir -p $d/png/grain_100.png; done
    run_ref ref_dir --grid $odd_grid --png png ../odd.txt
    run_mpi 4 mpi_dir --grid $odd_grid --png png ../odd.txt
    same ref_dir mpi_dir
    [ "$(cat mpi_dir/status)" != 0 ] && [ "$(ls -A mpi_dir/png)" = grain_100.png ] || fail "a picture in a directory's place"
    ;;
files)
    odd_frames
    args=(--grid $odd_grid --checkpoints 0,60,100 ../odd.txt)
    # Two runs in one directory: the second appends, with grainview's
    # warning.
    run_ref ref "${args[@]}"
    run_ref ref "${args[@]}"
    run_mpi 3 mpi "${args[@]}"
    run_mpi 3 mpi "${args[@]}"
    same ref mpi
    grep -q "already holds data" mpi/err.txt || fail "no warning on appending"
    # A block cut short at a file's end (a run killed while writing) is
    # removed, with grainview's warning.
    for d in ref_torn mpi_torn; do
        mkdir -p $d
        head -c 25000 ref/grain_60.dat > $d/grain_60.dat
        cp ref/grain_0.dat $d/grain_0.dat
        truncate -s -100 $d/grain_0.dat
    done
    run_ref ref_torn "${args[@]}"
    run_mpi 2 mpi_torn "${args[@]}"
    same ref_torn mpi_torn
    grep -q "removed a snapshot block cut short" mpi_torn/err.txt || fail "no block cut short removed"
    # A block torn by a rank that died: values with a hole, no line end.
    # Removed, and this run's block appended behind the whole one.
    mkdir -p mpi_holed
    size=$(($(stat -c %s ref/grain_0.dat) / 2))  # the two runs' blocks are the same
    head -c $size ref/grain_0.dat > block.dat
    { cat block.dat; head -c 5000 block.dat; head -c 3000 /dev/zero
      tail -c +8001 block.dat | head -c $((size - 8002)); } > mpi_holed/grain_0.dat
    run_mpi 3 mpi_holed "${args[@]}"
    cmp -s mpi_holed/grain_0.dat <(cat block.dat block.dat) || fail "a torn block was not replaced"
    grep -q "removed a snapshot block cut short from the end of 'grain_0.dat' ($((size - 2)) bytes)" mpi_holed/err.txt ||
        fail "no torn block removed: $(cat mpi_holed/err.txt)"
    # A file size limit below the second block: the write fails, the file
    # keeps its whole blocks.
    for d in ref_limit mpi_limit; do
        mkdir -p $d
        cp ref/grain_0.dat $d/
    done
    (ulimit -f 60 && run_ref ref_limit "${args[@]}")
    rank_file_limit=60 run_mpi 3 mpi_limit "${args[@]}"
    same ref_limit mpi_limit
    [ "$(cat mpi_limit/status)" = 1 ] || fail "a file size limit did not fail the run"
    # A symbolic link and a FIFO where a snapshot file goes.
    cp ref/grain_0.dat ref_copy.dat
    for d in ref_link mpi_link; do
        mkdir -p $d
        ln -s ../ref/grain_0.dat $d/grain_0.dat
        mkfifo $d/grain_60.dat
    done
    run_ref ref_link "${args[@]}"
    run_mpi 2 mpi_link "${args[@]}"
    same ref_link mpi_link
    cmp -s ref/grain_0.dat ref_copy.dat || fail "the link's target changed"
    # What grainview-mpi does not do yet: one line, exit status 2 or 1.
    mkfifo pipe
    gzip -k odd.txt
    check_refusal() {
        local expected_status=$1 expected=$2
        shift 2
        run_mpi 2 refused "$@"
        [ "$(cat refused/status)" = "$expected_status" ] || fail "$*: exit status $(cat refused/status)"
        [ "$(cat refused/err.txt)" = "grainview: $expected" ] || fail "$*: said '$(cat refused/err.all)'"
    }
    check_refusal 2 "--stats is not supported yet (use grainview)" --stats s.csv ../odd.txt
    check_refusal 2 "more than one FRAME_FILE is not supported yet (use grainview)" ../odd.txt ../odd.txt
    check_refusal 1 "a frame file that is not a regular file (a FIFO) is not supported yet (use grainview)" ../pipe
    check_refusal 1 "a gzip-compressed frame file is not supported yet (use grainview)" ../odd.txt.gz
    check_refusal 1 "cannot open '../missing.txt': No such file or directory" ../missing.txt
    ;;
stop)
    # SIGTERM to every rank, as a batch system's time limit sends it, once
    # the first block is in: the run ends after the frame being read, with
    # grainview's message and status, whole blocks only, and a time line for
    # each of them. A second SIGTERM ends the ranks at once: whole blocks or
    # a block the next run removes.
    "$gen_frames" --frames 80 -o many.txt || fail "gen_frames"
    checkpoints=$(seq -s, 0 10 790)
    for signals in 1 2; do
        dir=stop_$signals
        mkdir "$dir"
        (cd "$dir" && exec "${mpirun[@]}" -n 3 "$mpi_program" --threads 2 --checkpoints "$checkpoints" ../many.txt \
            > out.txt 2> err.all) &
        job=$!
        until [ -e "$dir/grain_0.dat" ] || ! kill -0 $job 2>/dev/null; do sleep 0.005; done
        pkill -TERM -x "$(basename "$mpi_program")"
        [ "$signals" = 2 ] && sleep 0.002 && pkill -TERM -x "$(basename "$mpi_program")"
        wait $job
        status=$?
        [ "$status" = 143 ] || fail "$dir: exit status $status, not 143: $(head -5 "$dir/err.all")"
        grep -q '^grainview-mpi: stopped by SIGTERM after frame [0-9]*$' "$dir/err.all" ||
            fail "$dir: no stop message: $(head -5 "$dir/err.all")"
        blocks=$(ls "$dir"/grain_*.dat | wc -l)
        [ "$blocks" -lt 80 ] || fail "$dir: the run was not stopped"
        for f in "$dir"/grain_*.dat; do
            [ "$(wc -l < "$f")" = 2 ] && [ "$(tail -c 4 "$f" | od -An -c | tr -d ' ')" = '\r\n' ] ||
                [ "$signals" = 2 ] || fail "$f is not one whole block"
        done
        if [ "$signals" = 1 ]; then
            [ "$(wc -l < "$dir/out.txt")" = "$blocks" ] || fail "$dir: $(wc -l < "$dir/out.txt") time lines, $blocks blocks"
        else
            # The next run removes a block the second signal cut short.
            (cd "$dir" && "$program" --headless -q --checkpoints "$checkpoints" ../many.txt > /dev/null 2>&1) ||
                fail "$dir: the run after could not append"
            for f in "$dir"/grain_*.dat; do
                lines=$(wc -l < "$f")
                [ $((lines % 2)) = 0 ] || fail "$f holds a block cut short after the next run"
            done
        fi
    done
    ;;
*)
    echo "unknown case $case"
    exit 2
    ;;
esac

if [ $failures -gt 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all agree"
