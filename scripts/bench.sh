#!/usr/bin/env bash
# Builds the benchmarks in release mode (no sanitizers), runs them, and ends with one table of
# every benchmark's ratio to the reference it runs beside.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="$root/build/bench"
# Several benchmarks drive the same test doubles and helper processes as the tests, so those are
# configured too; only the benchmarks and what they need are built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=ON \
  -DZARN_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)" --target zarn_benches

output="$(mktemp)"
ratios="$(mktemp)"
trap 'rm -f "$output" "$ratios"' EXIT
status=0
for b in "$build"/bench/zarn_bench_*; do
  name="$(basename "$b")"
  "$b" "$@" | tee "$output" || status=1
  # Each program ends with "ratio <benchmark> / <reference> <measure> <value> <target> <verdict>".
  sed 's/\x1b\[[0-9;]*m//g' "$output" | grep '^ratio ' | sed "s/^ratio /${name#zarn_bench_} /" \
    >>"$ratios" || true
done

echo
echo "Ratios to the references. time: our cost per unit of work / the reference's (1.20 is 20%"
echo "slower); any other measure: our value / the reference's. Target: the largest acceptable."
# The reference may hold spaces ("socket pair, p50"): it is what stands between the "/" and the
# last four fields.
awk 'BEGIN { printf "%-9s %-45s %-38s %-15s %6s %7s %s\n", "program", "benchmark", "reference",
             "measure", "ratio", "target", "verdict" }
     { reference = $4; for (i = 5; i <= NF - 4; ++i) reference = reference " " $i
       printf "%-9s %-45s %-38s %-15s %6s %7s %s\n", $1, $2, reference, $(NF - 3), $(NF - 2),
              $(NF - 1), $NF }' "$ratios"
exit "$status"
