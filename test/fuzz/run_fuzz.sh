#!/usr/bin/env bash
# Builds the evaluator fuzzer with clang (libFuzzer + AddressSanitizer) in a
# tree of its own and fuzzes for a bounded time. Exits non-zero when the
# fuzzer finds a crash, a leak, a hang or runaway memory; the input that did
# it is left in <clang tree>/fuzz-artifacts/.
#
# Usage: run_fuzz.sh SOURCE_DIR CLANG_BUILD_DIR [SECONDS]
# ZORIAN_FUZZ_SECONDS in the environment overrides SECONDS.
set -euo pipefail

src=$1
build=$2
seconds=${ZORIAN_FUZZ_SECONDS:-${3:-60}}

if ! command -v clang++ >/dev/null; then
  echo "run_fuzz: clang++ is missing; run script/bootstrap" >&2
  exit 1
fi

sanitize="-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZORIAN_FUZZ=ON \
    "-DCMAKE_C_FLAGS=$sanitize" "-DCMAKE_CXX_FLAGS=$sanitize"
fi
cmake --build "$build" --target zorian_evaluator_fuzzer

corpus="$build/fuzz-corpus/evaluator"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"

# New interesting inputs go to the build tree's corpus, never into the sources.
exec "$build/test/fuzz/zorian_evaluator_fuzzer" \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict="$src/test/fuzz/evaluator.dict" -artifact_prefix="$artifacts/" \
  -print_final_stats=1 "$corpus" "$src/test/fuzz/corpus"
