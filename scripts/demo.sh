#!/usr/bin/env bash
# Generates the demo frame file and runs grainview on it in demo/.
set -euo pipefail
build=$(realpath "${1:-build}")
top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/demo"
mkdir -p "$demo"
cd "$demo"

if [ ! -s frames.txt ]; then
  echo "generating demo/frames.txt ..."
  "$build/gen_frames" -o frames.txt
fi
rm -f grain_*.dat grain_*.png stats.csv coarsening.png

display_args=(--headless)
if [ -n "${DISPLAY:-}" ] && [ -z "${CI:-}" ]; then display_args=(); fi

"$build/grainview" "${display_args[@]}" --png . --stats stats.csv --plot coarsening.png frames.txt

echo
echo "demo results in $demo:"
ls -l "$demo" | sed -n '2,$p'
