#!/usr/bin/env bash
# Throughput of grainview-mpi at several rank counts against grainview on
# one frame file: interleaved rounds, the median wall time of each setup,
# mpirun's start included, and without it: less the median of the same
# mpirun starting grainview-mpi --version at that rank count (MPI's start
# and end, no reading).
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
launches=()
for s in "${setups[@]}"; do
    [ "${s%x*}" = 0 ] || launches+=("launch${s%x*}")
done
mapfile -t launches < <(printf '%s\n' "${launches[@]}" | sort -u)
for ((round = 0; round < rounds; ++round)); do
    for s in "${setups[@]}" "${launches[@]}"; do
        t0=$(date +%s.%N)
        case $s in
        launch*) "${mpirun[@]}" -n "${s#launch}" "$build/grainview-mpi" --version > /dev/null ;;
        *) run_setup "$s" ;;
        esac
        t1=$(date +%s.%N)
        times[$s]+="$(echo "$t1 - $t0" | bc) "
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-16s %10s %10s %14s %10s\n' setup "median s" "GB/s" "less launch s" "GB/s"
for s in "${setups[@]}"; do
    m=$(echo "${times[$s]}" | median)
    if [ "${s%x*}" = 0 ]; then
        printf '%-16s %10.3f %10.2f\n' "grainview x${s#*x}" "$m" "$(echo "$size / $m / 1000000000" | bc -l)"
    else
        l=$(echo "${times[launch${s%x*}]}" | median)
        n=$(echo "$m - $l" | bc -l)
        printf '%-16s %10.3f %10.2f %14.3f %10.2f\n' "mpi $s" "$m" "$(echo "$size / $m / 1000000000" | bc -l)" \
            "$n" "$(echo "$size / $n / 1000000000" | bc -l)"
    fi
done
for l in "${launches[@]}"; do
    printf '%-16s %10.3f\n' "mpirun -n ${l#launch} (--version)" "$(echo "${times[$l]}" | median)"
done
