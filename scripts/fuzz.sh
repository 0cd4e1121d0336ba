#!/usr/bin/env bash
# Builds the fuzz targets (clang-14, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# in their own build folder and runs each for the given seconds (default 60): all targets listed
# in fuzz/targets.txt, or those named. Stops at the first finding (crash, leak, time-out, out of
# memory, failed check), prints the reproducer and the command that replays it, and exits 1.
#
#   bash scripts/fuzz.sh [seconds] [target...]
#
# ZARN_FUZZ_BUILD_DIR names another build folder; ZARN_FUZZ_JOBS the build's parallel jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=60
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
build="${ZARN_FUZZ_BUILD_DIR:-$root/build/fuzz}"
jobs="${ZARN_FUZZ_JOBS:-$(nproc)}"

declare -A max_len=()
all=()
while read -r name len _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  max_len[$name]="$len"
  all+=("$name")
done <"$root/fuzz/targets.txt"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  if [ -z "${max_len[$t]:-}" ]; then
    echo "Unknown fuzz target: $t (known: ${all[*]})" >&2
    exit 2
  fi
done

"$root/scripts/install-deps.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DZARN_BUILD_FUZZ=ON -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCH=OFF -DZARN_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target zarn_fuzz_seeds $(printf 'zarn_fuzz_%s ' "${targets[@]}")

# Seeds are written afresh by the encoders of this checkout; the corpus each run grows is kept.
rm -rf "$build/seeds"
"$build/fuzz/zarn_fuzz_seeds" "$build/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
  bin="$build/fuzz/zarn_fuzz_$t"
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$findings" "$build/logs" "$build/seeds/$t"
  options=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$findings/")
  dict="$root/fuzz/dict/$t.dict"
  [ -f "$dict" ] && options+=(-dict="$dict")
  echo "== $t: ${seconds}s"
  start=$SECONDS
  if "$bin" "${options[@]}" "$corpus" "$build/seeds/$t" >"$log" 2>&1; then
    echo "   $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | sed 's/.*: //') runs," \
      "$(ls "$corpus" | wc -l) corpus inputs, $((SECONDS - start))s, no finding"
    continue
  fi
  reproducer="$(ls -t "$findings" 2>/dev/null | head -n1)"
  echo "!! $t: finding (log: $log)"
  grep -E 'ERROR:|FUZZ_CHECK|SUMMARY|runtime error' "$log" | head -n 20 || true
  if [ -n "$reproducer" ]; then
    echo "Reproducer: $findings/$reproducer"
    od -A d -t x1 -v "$findings/$reproducer" | head -n 16
    echo "Replay with:"
    echo "  ASAN_OPTIONS=$ASAN_OPTIONS UBSAN_OPTIONS=$UBSAN_OPTIONS $bin $findings/$reproducer"
  else
    tail -n 30 "$log"
  fi
  exit 1
done
echo "Fuzzing: ${#targets[@]} targets, ${seconds}s each, no finding"
