#!/usr/bin/env bash
# End-to-end figures: each set of commands timed in interleaved rounds (every
# command once a round, so that a change in the machine's speed reaches all
# alike), reported as the median with the spread of the rounds; then the
# micro-benchmarks.
set -euo pipefail
build=$(realpath "${1:-build}")
data="$build/bench-data"
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ROUNDS=${BENCH_ROUNDS:-9}
cores=$(nproc)
gv="$build/grainview --headless -q"

frames10="$data/frames10.txt"          # 10 frames, 64^3, checkpoints at 0 and 60
frames200="$data/frames200.txt"        # 200 frames, 64^3, reading alone
checkpoint10="$data/checkpoints10.txt"  # 10 frames, the five default checkpoints among them
[ -s "$frames10" ] || "$build/gen_frames" --frames 10 --time-step 10 -o "$frames10"
[ -s "$frames200" ] || "$build/gen_frames" --frames 200 --time-step 1000 -o "$frames200"
[ -s "$checkpoint10" ] || "$build/gen_frames" --frames 10 --times 0,60,100,200,300,310,320,330,340,350 -o "$checkpoint10"
odd10="$data/odd1000.txt"   # every 1000th count written "+00000000002"
once200="$data/once200.txt" # one such count, in the first frame
[ -s "$odd10" ] || "$build/bench/odd_tokens" 1000 < "$frames10" > "$odd10"
[ -s "$once200" ] || "$build/bench/odd_tokens" -100 < "$frames200" > "$once200"

# Times the commands given (one per argument) in ROUNDS rounds after a
# warm-up round; prints for each "median min max peak_kb" (the peak resident
# memory of one more run).
measure() {
  local r
  for r in $(seq 0 "$ROUNDS"); do
    (cd "$work" && hyperfine -N --runs 1 --prepare "find $work -maxdepth 1 -name grain_*.dat -delete" \
       --export-json "$work/round$r.json" -- "$@" >/dev/null 2>"$work/stderr.txt") || {
      echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  done
  python3 - "$work" "$ROUNDS" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
runs = [json.load(open(f"{work}/round{r}.json"))["results"] for r in range(1, rounds + 1)]
for c in range(len(runs[0])):
    t = [r[c]["mean"] for r in runs]
    print(f"{statistics.median(t):.6f} {min(t):.6f} {max(t):.6f}")
PY
  local cmd
  for cmd in "$@"; do
    rm -f "$work"/grain_*.dat
    (cd "$work" && eval "/usr/bin/time -f %M -o $work/peak.txt $cmd" >/dev/null 2>"$work/stderr.txt") || {
      echo "failed: $cmd" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    cat "$work/peak.txt"
  done
}

# Runs measure and fills the arrays med, lo, hi, peak, one entry a command.
run_set() {
  local out n i
  mapfile -t out < <(measure "$@")
  n=$#
  [ "${#out[@]}" -eq $((2 * n)) ] || { echo "benchmark runs failed" >&2; exit 1; }
  med=(); lo=(); hi=(); peak=()
  for i in $(seq 0 $((n - 1))); do
    read -r m l h <<<"${out[$i]}"
    med+=("$m"); lo+=("$l"); hi+=("$h"); peak+=("${out[$((n + i))]}")
  done
}

mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN{printf "%.1f", b/1e6}'; }
row() {  # name index bytes
  awk -v n="$1" -v m="${med[$2]}" -v l="${lo[$2]}" -v h="${hi[$2]}" -v kb="${peak[$2]}" -v b="$3" 'BEGIN{
    printf "| %-44s | %7.4f (%.4f-%.4f) | %8.0f | %7.1f |\n", n, m, l, h, b/1e6/m, kb/1024 }'
}
header() { echo "| $1 | seconds: median (min-max) | MB/s | peak MB |"; echo "|---|---|---|---|"; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cores cores; $ROUNDS rounds"
echo

# Reading alone at all cores, against the machine's own ceilings: a
# parallel pread of the file, and one-thread runs on every core at once.
size200=$(stat -c %s "$frames200")
mkdir -p "$work/solo"
solo="bash -c 'for c in \$(seq 0 $((cores - 1))); do (mkdir -p $work/solo/\$c && cd $work/solo/\$c && taskset -c \$c $gv --threads 1 --checkpoints 1e9 $frames200) & done; wait'"
run_set "cat $frames200" "$build/bench/pread_ceiling $frames200 $cores" "$gv --checkpoints 1e9 $frames200" \
        "$gv --threads 1 --checkpoints 1e9 $frames200" "$solo"
echo "200 frames of 64^3 ($(mb "$frames200") MB), reading alone (no checkpoint reached)"
header "program"
row "cat FILE >/dev/null" 0 "$size200"
row "pread of the file on $cores threads" 1 "$size200"
row "grainview, $cores threads" 2 "$size200"
row "grainview --threads 1" 3 "$size200"
row "$cores one-thread runs at once (all their bytes)" 4 "$((size200 * cores))"
all_cores=${med[2]}; one_thread=${med[3]}; pread_s=${med[1]}; solo_s=${med[4]}
echo
awk -v s="$solo_s" -v a="$all_cores" -v c="$cores" -v p="$pread_s" -v o="$one_thread" 'BEGIN{
  printf "  %d threads: %.2f of %d independent one-thread runs (target 0.8), %.2f of the pread ceiling, %.1fx one thread\n",
         c, s / (c * a), c, p / a, o / a }'
echo

# Two pinned cores: two threads against two one-thread runs on those cores.
if [ "$cores" -ge 2 ]; then
  mkdir -p "$work/core0" "$work/core1"
  pair="bash -c 'cd $work/core0 && taskset -c 0 $gv --threads 1 --checkpoints 1e9 $frames10 & cd $work/core1 && taskset -c 1 $gv --threads 1 --checkpoints 1e9 $frames10; wait'"
  run_set "taskset -c 0-1 $gv --threads 1 --checkpoints 1e9 $frames10" \
          "taskset -c 0-1 $gv --threads 2 --checkpoints 1e9 $frames10" "$pair"
  size10=$(stat -c %s "$frames10")
  echo "two cores (0-1), 10 frames of 64^3 ($(mb "$frames10") MB)"
  header "program"
  row "--threads 1" 0 "$size10"
  row "--threads 2" 1 "$size10"
  row "two --threads 1 runs at once (both files)" 2 "$((2 * size10))"
  awk -v one="${med[0]}" -v two="${med[1]}" -v pair="${med[2]}" 'BEGIN{
    printf "  --threads 2: %.2f of two independent one-thread runs (target 0.9), %.2fx --threads 1\n\n", pair / (2 * two), one / two }'
fi

# Unusual tokens: one count in a thousand written with leading zeros, and
# one such count in the first frame of the 200-frame file.
run_set "$gv --checkpoints 1e9 $odd10" "$gv --threads 1 --checkpoints 1e9 $odd10" \
        "$gv --checkpoints 1e9 $once200" "$gv --checkpoints 1e9 $frames200"
echo "unusual tokens"
header "program"
row "one count in 1000 with leading zeros, $cores threads" 0 "$(stat -c %s "$odd10")"
row "the same, --threads 1" 1 "$(stat -c %s "$odd10")"
row "200 frames, one such count in frame 1" 2 "$(stat -c %s "$once200")"
row "200 frames, none" 3 "$size200"
awk -v a="${med[0]}" -v o="${med[1]}" -v once="${med[2]}" -v none="${med[3]}" 'BEGIN{
  printf "  %s threads take %.2f of one thread'"'"'s time (target at most 0.5); one token in frame 1: %+.1f%% (target at most +5%%)\n\n",
         "all", a / o, (once / none - 1) * 100 }'

# Output work: checkpoints, the export, the statistics and the grain table.
physical="$data/phasefield5.txt"
[ -s "$physical" ] || "$build/phasefield" --times 0,60,100,200,300 -o "$physical"
run_set "$gv --checkpoints 1e9 $checkpoint10" "$gv $checkpoint10" \
        "$gv --checkpoints 1e9 $physical" "$gv --checkpoints 1e9 --export $work/e.h5 --export-frames all $physical" \
        "$gv --checkpoints 1e9 --stats $work/s.csv --grains $work/g.csv $physical"
echo "output work, $cores threads"
header "program"
row "10 frames, reading alone" 0 "$(stat -c %s "$checkpoint10")"
row "10 frames, 5 checkpoints written" 1 "$(stat -c %s "$checkpoint10")"
row "phase-field frames (5), reading alone" 2 "$(stat -c %s "$physical")"
row "the same with --export (all frames)" 3 "$(stat -c %s "$physical")"
row "the same with --stats --grains" 4 "$(stat -c %s "$physical")"
awk -v r="${med[0]}" -v c="${med[1]}" -v p="${med[2]}" -v e="${med[3]}" -v s="${med[4]}" 'BEGIN{
  printf "  5 checkpoints %.2fx reading alone (target 1.2); --export %.2fx (1.4); --stats --grains %.2fx (1.3)\n\n", c / r, e / p, s / p }'

# Larger grids: throughput per MB, and peak memory.
frames256="$data/frames256.txt"
frames320="$data/frames320.txt"
[ -s "$frames256" ] || "$build/bench/tile_frames" 256 1 < "$frames10" > "$frames256"
[ -s "$frames320" ] || "$build/bench/tile_frames" 320 1 < "$frames10" > "$frames320"
run_set "$gv --checkpoints 1e9 $frames10" "$gv --checkpoints 1e9 --grid 256 $frames256" \
        "$gv --checkpoints 0 --png $work/png --stats $work/s320.csv --grid 320 $frames320"
echo "grids"
header "program"
row "64^3, 10 frames, reading alone" 0 "$(stat -c %s "$frames10")"
row "256^3, 1 frame, reading alone" 1 "$(stat -c %s "$frames256")"
row "320^3, 1 frame, a checkpoint, --png, --stats" 2 "$(stat -c %s "$frames320")"
awk -v a="${med[0]}" -v b="${med[1]}" -v sa="$(stat -c %s "$frames10")" -v sb="$(stat -c %s "$frames256")" -v kb="${peak[2]}" 'BEGIN{
  printf "  256^3 per MB %.2f of 64^3 (target 0.85); 320^3 peak %.0f MB (target under 256)\n\n", (sb / b) / (sa / a), kb / 1024 }'

# A 1024^3 frame (11 GB of text, made as it is read) through a pipe, with
# a checkpoint: its 16 GB block is written slab by slab, in memory that
# follows the slabs. Needs the disk room for the block (removed at once).
if [ "$(df -P "$work" | awk 'NR==2{print $4}')" -gt 20000000 ]; then
  mkdir -p "$work/big1024"
  start=$(date +%s.%N)
  "$build/bench/cube_frame" 1024 | /usr/bin/time -f "%M" -o "$work/big1024.txt" \
    $gv --checkpoints 0 -o "$work/big1024" --grid 1024 - >/dev/null
  end=$(date +%s.%N)
  block=$(stat -c %s "$work/big1024/grain_0.dat")
  rm -rf "$work/big1024"
  awk -v kb="$(cat "$work/big1024.txt")" -v t="$(awk "BEGIN{print $end-$start}")" -v b="$block" \
    'BEGIN{printf "1024^3 frame through a pipe, a checkpoint (%.1f GB block): %.1f s, peak %.0f MB (target under 256)\n\n", b/1e9, t, kb/1024}'
else
  echo "1024^3 frame: skipped, less than 20 GB free for its block"; echo
fi

# Memory must not grow with the input: stream about 4 GB through a pipe.
copies=36
start=$(date +%s.%N)
(cd "$work" && rm -f grain_*.dat && for _ in $(seq $copies); do cat "$frames10"; done |
  /usr/bin/time -f "%M" -o "$work/big.txt" $gv /dev/stdin >/dev/null)
end=$(date +%s.%N)
awk -v kb="$(cat "$work/big.txt")" -v gb="$(awk "BEGIN{print $(stat -c %s "$frames10")*$copies/1e9}")" -v t="$(awk "BEGIN{print $end-$start}")" \
  'BEGIN{printf "stream of %.1f GB through a pipe: %.1f s, peak %.1f MB\n\n", gb, t, kb/1024}'

for b in "$build"/bench/gv_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.3 2>/dev/null | grep -v '^\*\*\*' || true
  echo
done
