#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang, the libraries it uses
# instrumented for coverage and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time:
#   scripts/fuzz.sh [SECONDS]       (default 60)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out=${GRAINVIEW_FUZZ_DIR:-"$top/build-fuzz"}
flags="-g -O1 -fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=undefined"
cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DGRAINVIEW_FUZZ_TARGET=ON -DGRAINVIEW_BENCH=OFF -DGRAINVIEW_SDL=OFF >/dev/null
cmake --build "$out" --target reader_fuzz -j"$(nproc)" >/dev/null
mkdir -p "$out/corpus"
cp -n "$top"/tests/reading/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
# A fixed seed makes a run repeatable: a slower machine runs a prefix of the
# same sequence of inputs.
"$out/tests/reader_fuzz" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -print_final_stats=1 "$out/corpus" 2>&1 | tail -15
# libFuzzer's status is the run's: a crash or a mismatch ends it non-zero.
exit "${PIPESTATUS[0]}"
