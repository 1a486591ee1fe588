#!/usr/bin/env bash
# Runs one fuzzer for a bounded time over the seeds in the sources and the
# inputs it found before. Exits non-zero when the fuzzer finds a crash, a
# sanitizer report, a leak, a hang or runaway memory; the input that did it
# is left in WORK_DIR/artifacts/ (replay it: the fuzzer binary with the file
# as its argument).
#
# Usage: run_fuzz.sh FUZZER SOURCE_DIR NAME WORK_DIR MAX_LEN [SECONDS]
# ZORIAN_FUZZ_SECONDS in the environment overrides SECONDS.
set -euo pipefail

fuzzer=$1
src=$2
name=$3
work=$4
max_len=$5
seconds=${ZORIAN_FUZZ_SECONDS:-${6:-60}}

if [ ! -x "$fuzzer" ]; then
  echo "run_fuzz: $fuzzer is missing; build the clang tree (script/test-sanitizers)" >&2
  exit 1
fi

corpus="$work/corpus/$name"
artifacts="$work/artifacts/$name"
mkdir -p "$corpus" "$artifacts"
dict=()
[ -f "$src/$name.dict" ] && dict=(-dict="$src/$name.dict")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# New interesting inputs go to the work corpus, never into the sources.
exec "$fuzzer" \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  "${dict[@]}" -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" "$src/corpus/$name"
