#!/usr/bin/env bash
# Simulates normal grain growth with the sparse phase-field tool, runs
# grainview on its frames in demo/, and checks the statistics against what
# grain growth does.
set -euo pipefail
build=$(realpath "${1:-build}")
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/demo"
mkdir -p "$demo"
cd "$demo"

if [ ! -s frames.txt ]; then
  echo "simulating grain growth at 64^3 into demo/frames.txt ..."
  start=$(date +%s.%N)
  "$build/phasefield" -o frames.txt.part
  mv frames.txt.part frames.txt
  awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{printf "  %.1f s\n", e - s}'
fi
rm -f grain_*.dat grain_*.png stats.csv grains.csv coarsening.png coarsening.histogram.csv \
  coarsening.faces.csv coarsening.fit.csv fields.h5 fields.xmf

display_args=(--headless)
if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then display_args=(); fi

"$build/grainview" "${display_args[@]}" --png . --stats stats.csv --grains grains.csv \
  --plot coarsening.png --export fields.h5 frames.txt

echo
echo "validation (from grainview's own statistics):"
python3 "$top/scripts/validate_demo.py" stats.csv grains.csv coarsening.fit.csv || echo "some figures lie outside their ranges"
echo
echo "demo results in $demo:"
ls -l "$demo" | sed -n '2,$p'
