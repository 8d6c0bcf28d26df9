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

# 96^3 with 6000 grains and boundaries of width w = sqrt(2 kappa) = 0.84
# spacings (docs/phasefield.md says why); the frames are kept compressed
# for the next run (about 0.5 GB; `make clean-demo` removes demo/).
simulation=(--grid 96 --grains 6000 --kappa 0.35 --mobility 0.714285714 --threshold 1e-3)
rm -f frames.txt  # the plain-text frames of earlier versions of the demo
if [ ! -s frames.txt.zst ]; then
  echo "simulating grain growth at 96^3 into demo/frames.txt.zst ..."
  start=$(date +%s.%N)
  "$build/phasefield" "${simulation[@]}" -o - | zstd -q -1 -T2 -o frames.txt.zst.part
  mv frames.txt.zst.part frames.txt.zst
  awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{printf "  %.1f s\n", e - s}'
fi
rm -f grain_*.dat grain_*.png stats.csv grains.csv coarsening.png coarsening.histogram.csv \
  coarsening.faces.csv coarsening.fit.csv fields.h5 fields.xmf

display_args=(--headless)
if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then display_args=(); fi

"$build/grainview" "${display_args[@]}" --grid 96 --png . --stats stats.csv --grains grains.csv \
  --plot coarsening.png --export fields.h5 frames.txt.zst

echo
echo "validation (from grainview's own statistics):"
python3 "$top/scripts/validate_demo.py" stats.csv grains.csv coarsening.fit.csv || echo "some figures lie outside their ranges"
echo
echo "demo results in $demo:"
ls -l "$demo" | sed -n '2,$p'
