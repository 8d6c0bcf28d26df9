#!/usr/bin/env bash
# End-to-end figures on a generated 10-frame file, a constant-memory check on
# a stream of several GB, then the micro-benchmarks.
set -euo pipefail
build=$(realpath "${1:-build}")
data="$build/bench-data"
frames="$data/frames10.txt"
mkdir -p "$data"
if [ ! -s "$frames" ]; then
  "$build/gen_frames" --frames 10 --time-step 10 -o "$frames"
fi
size=$(stat -c %s "$frames")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ROUNDS=${BENCH_ROUNDS:-7}
# Times the commands (one per argument) in ROUNDS rounds after one warm-up
# round, each command once per round, so that a change in the speed of the
# machine during the measurement reaches all of them alike; prints, one line
# per command, "seconds peak_kb": its fastest time, and the peak resident
# memory of one more run (/usr/bin/time).
measure_rounds() {
  local cmd r json
  for r in $(seq 0 "$ROUNDS"); do
    json="$work/round$r.json"
    (cd "$work" && hyperfine -N --runs 1 --prepare "find $work -name grain_*.dat -delete" \
       --export-json "$json" -- "$@" >/dev/null 2>"$work/stderr.txt") || {
      echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
  done
  for cmd in "$@"; do
    local secs
    # Each round file lists the commands in order, each with its "min".
    secs=$(for r in $(seq 1 "$ROUNDS"); do
             tr ',' '\n' < "$work/round$r.json" |
               awk -F: -v want="$cmd" '/"command"/ {c = substr($0, index($0, ":") + 1); gsub(/^ *"|"$/, "", c); hit = (c == want)}
                                       hit && /"min"/ {gsub(/[ }\]]/, "", $2); print $2; hit = 0}'
           done | sort -g | head -1)
    [ -n "$secs" ] || { echo "no timing found for: $cmd" >&2; exit 1; }
    rm -f "$work"/grain_*.dat
    (cd "$work" && eval "/usr/bin/time -f %M -o $work/peak.txt $cmd" >/dev/null 2>"$work/stderr.txt") || {
      echo "failed: $cmd" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    echo "$secs $(cat "$work/peak.txt")"
  done
}

cores=$(nproc)
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cores cores"
echo "input: $frames ($(awk "BEGIN{printf \"%.1f\", $size/1e6}") MB, 10 frames)"
echo

commands=("cat $frames" "$build/bench/baseline_fscanf $frames" "$build/grainview --headless $frames"
          "$build/grainview --headless --threads 1 $frames")
# Two cores of this machine stand in for a two-core machine (0-1, not 0,1:
# the command names must hold no comma for the parsing of the timings).
if [ "$cores" -ge 2 ]; then
  commands+=("taskset -c 0-1 $build/grainview --headless --threads 1 $frames"
             "taskset -c 0-1 $build/grainview --headless --threads 2 $frames")
  # What two cores of this machine give at best: two single-threaded runs at
  # once, one on each core, each in a directory of its own.
  mkdir -p "$work/core0" "$work/core1"
  commands+=("bash -c 'cd $work/core0 && taskset -c 0 $build/grainview --headless --threads 1 $frames & cd $work/core1 && taskset -c 1 $build/grainview --headless --threads 1 $frames; wait'")
fi
mapfile -t results < <(measure_rounds "${commands[@]}")
[ "${#results[@]}" -eq "${#commands[@]}" ] || { echo "benchmark runs failed" >&2; exit 1; }
read -r cat_s cat_kb <<<"${results[0]}"
read -r base_s base_kb <<<"${results[1]}"
read -r gv_s gv_kb <<<"${results[2]}"
read -r gv1_s gv1_kb <<<"${results[3]}"
if [ "$cores" -ge 2 ]; then
  read -r two1_s two1_kb <<<"${results[4]}"
  read -r two2_s two2_kb <<<"${results[5]}"
  read -r pair_s _ <<<"${results[6]}"
fi

row() {  # name seconds kb
  awk -v n="$1" -v s="$2" -v kb="$3" -v size="$size" -v base="$base_s" -v cat="$cat_s" 'BEGIN{
    s = (s < 0.0001 ? 0.0001 : s);
    printf "| %-34s | %8.4f | %9.1f | %8.1f | %11.2f | %9.3f |\n", n, s, size/1e6/s, kb/1024, base/s, cat/s }'
}
echo "| program                            |  seconds |      MB/s |  peak MB | x baseline  | x cat     |"
echo "|------------------------------------|----------|-----------|----------|-------------|-----------|"
row "cat FILE >/dev/null" "$cat_s" "$cat_kb"
row "baseline (fscanf/fprintf port)" "$base_s" "$base_kb"
row "grainview --headless" "$gv_s" "$gv_kb"
row "grainview --headless --threads 1" "$gv1_s" "$gv1_kb"
if [ "$cores" -ge 2 ]; then
  row "2 cores: --threads 1" "$two1_s" "$two1_kb"
  row "2 cores: --threads 2" "$two2_s" "$two2_kb"
fi
echo
awk -v c="$cores" -v cat="$cat_s" -v base="$base_s" -v gv="$gv_s" -v gv1="$gv1_s" -v t1="${two1_s:-0}" -v t2="${two2_s:-0}" \
    -v pair="${pair_s:-0}" 'BEGIN{
  printf "targets: all %d cores %.1fx baseline (40x), %.2f of cat (0.25); --threads 1 %.1fx baseline (15x)", c, base/gv, cat/gv, base/gv1
  if (t2 > 0) printf "; 2 cores %.2fx --threads 1 (1.7x)", t1/t2
  printf "\n"
  # Two runs at once did twice the work of one in pair seconds.
  if (pair > 0) printf "two cores at best: two --threads 1 runs at once on cores 0 and 1 took %.4f s, %.2fx the work rate of one\n", pair, 2 * t1 / pair
  printf "\n" }'

# Memory must not grow with the input: stream about 4 GB through a pipe.
copies=36
start=$(date +%s.%N)
(cd "$work" && rm -f grain_*.dat && for _ in $(seq $copies); do cat "$frames"; done |
  /usr/bin/time -f "%M" -o "$work/big.txt" "$build/grainview" --headless /dev/stdin >/dev/null)
end=$(date +%s.%N)
big_kb=$(cat "$work/big.txt")
awk -v kb="$big_kb" -v gb="$(awk "BEGIN{print $size*$copies/1e9}")" -v t="$(awk "BEGIN{print $end-$start}")" \
  'BEGIN{printf "stream of %.1f GB through a pipe: %.1f s, peak %.1f MB\n\n", gb, t, kb/1024}'

# Physical data: the phase-field simulation's frames (%.6e values, ids of up
# to four digits, up to 14 entries at junctions) at the five checkpoints.
physical="$data/phasefield5.txt"
[ -s "$physical" ] || "$build/phasefield" --times 0,60,100,200,300 -o "$physical"
phys_size=$(stat -c %s "$physical")
mapfile -t phys_results < <(measure_rounds "cat $physical" "$build/grainview --headless $physical" \
                                           "$build/grainview --headless --threads 1 $physical")
echo "phase-field frames: $(awk "BEGIN{printf \"%.1f\", $phys_size/1e6}") MB, 5 frames, 5 checkpoints written"
echo "| program | seconds | MB/s | peak MB | x cat |"
echo "|---|---|---|---|---|"
read -r pc_s _ <<<"${phys_results[0]}"
for n in 0 1 2; do
  read -r p_s p_kb <<<"${phys_results[$n]}"
  name="cat FILE >/dev/null"
  [ "$n" -eq 1 ] && name="grainview --headless"
  [ "$n" -eq 2 ] && name="grainview --headless --threads 1"
  awk -v nm="$name" -v s="$p_s" -v kb="$p_kb" -v b="$phys_size" -v c="$pc_s" \
    'BEGIN{printf "| %s | %.4f | %.1f | %.1f | %.3f |\n", nm, s, b/1e6/s, kb/1024, c/s}'
done
echo

# Larger grids: throughput per MB and peak memory against the 64^3 file.
frames128="$data/frames128.txt"
frames256="$data/frames256.txt"
[ -s "$frames128" ] || "$build/bench/tile_frames" 128 3 < "$frames" > "$frames128"
[ -s "$frames256" ] || "$build/bench/tile_frames" 256 1 < "$frames" > "$frames256"
# Read alone (no checkpoint is reached), then with the one at time 0: a
# 256^3 block is a third of its frame's text, a 64^3 one a thirtieth of ten
# frames, so only the first rows compare reading per MB.
grid_commands=()
for grid_file in "$frames 64" "$frames128 128" "$frames256 256"; do
  read -r file edge <<<"$grid_file"
  grid_commands+=("$build/grainview --headless -q --checkpoints 1e9 --grid $edge $file")
done
for grid_file in "$frames 64" "$frames128 128" "$frames256 256"; do
  read -r file edge <<<"$grid_file"
  grid_commands+=("$build/grainview --headless -q --checkpoints 0 --grid $edge $file")
done
mapfile -t grid_results < <(measure_rounds "${grid_commands[@]}")
echo "| grid | checkpoint written | MB | seconds | MB/s | x 64^3 per MB | peak MB |"
echo "|---|---|---|---|---|---|---|"
for n in 0 1 2 3 4 5; do
  read -r g_s g_kb <<<"${grid_results[$n]}"
  case $((n % 3)) in
    0) file=$frames; edge=64 ;;
    1) file=$frames128; edge=128 ;;
    2) file=$frames256; edge=256 ;;
  esac
  written=no; [ "$n" -ge 3 ] && written="t = 0"
  g_size=$(stat -c %s "$file")
  rate=$(awk -v b="$g_size" -v s="$g_s" 'BEGIN{printf "%.1f", b/1e6/s}')
  [ $((n % 3)) -eq 0 ] && base_rate=$rate
  awk -v e="$edge" -v w="$written" -v b="$g_size" -v s="$g_s" -v r="$rate" -v base="$base_rate" -v kb="$g_kb" \
    'BEGIN{printf "| %d^3 | %s | %.1f | %.4f | %.1f | %.2f | %.1f |\n", e, w, b/1e6, s, r, r/base, kb/1024}'
done
echo

for b in "$build"/bench/gv_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.3 2>/dev/null | grep -v '^\*\*\*' || true
  echo
done
