#!/usr/bin/env bash
# Throughput of grainview-mpi at several rank counts against grainview on
# one frame file: interleaved rounds, the median wall time of each setup
# (mpirun's start included, and measured on its own).
#
# cluster/bench_cluster.sh BUILD_DIR FRAME_FILE [ROUNDS] [SETUP...]
# A SETUP is RANKSxTHREADS for grainview-mpi, or 0xTHREADS for grainview.
set -euo pipefail
build=$(cd "$1" && pwd) frames=$(realpath "$2") rounds=${3:-5}
shift $(($# < 3 ? $# : 3))
setups=("$@")
[ ${#setups[@]} -gt 0 ] || setups=(0x12 1x12 2x6 4x3 0x4 1x4 2x2 4x1)
export OMPI_MCA_btl_vader_single_copy_mechanism=none
mpirun=(mpirun --quiet --allow-run-as-root --oversubscribe --bind-to none)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$(stat -c %s "$frames")

run_setup() {
    local ranks=${1%x*} threads=${1#*x}
    rm -f "$work"/grain_*.dat
    if [ "$ranks" = 0 ]; then
        "$build/grainview" --headless -q --threads "$threads" -o "$work" "$frames" > /dev/null
    else
        "${mpirun[@]}" -n "$ranks" "$build/grainview-mpi" -q --threads "$threads" -o "$work" "$frames" > /dev/null
    fi
}

declare -A times
for ((round = 0; round < rounds; ++round)); do
    for s in "${setups[@]}" start4; do
        t0=$(date +%s.%N)
        if [ "$s" = start4 ]; then "${mpirun[@]}" -n 4 true; else run_setup "$s"; fi
        t1=$(date +%s.%N)
        times[$s]+="$(echo "$t1 - $t0" | bc) "
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-10s %10s %10s\n' setup "median s" "GB/s"
for s in "${setups[@]}"; do
    m=$(echo "${times[$s]}" | median)
    name=$s
    [ "${s%x*}" = 0 ] && name="grainview x${s#*x}"
    printf '%-10s %10.3f %10.2f\n' "$name" "$m" "$(echo "$size / $m / 1000000000" | bc -l)"
done
printf '%-10s %10.3f\n' "mpirun -n 4 true" "$(echo "${times[start4]}" | median)"
