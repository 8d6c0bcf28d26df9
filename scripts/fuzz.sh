#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang and runs it for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$top/build-fuzz"
mkdir -p "$out/corpus"
cp -n "$top"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top" "$top/app/frame_reader.cpp" "$top/app/worker_pool.cpp" \
  "$top/tests/fuzz/reader_fuzz.cpp" -lpthread -o "$out/reader_fuzz"
# A fixed seed makes a run repeatable: a slower machine runs a prefix of the
# same sequence of inputs.
"$out/reader_fuzz" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -max_len=4096 -timeout=20 -print_final_stats=1 \
  "$out/corpus" 2>&1 | tail -15
