#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through CTest. Ends with how long the build and the tests took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${ZARN_TEST_BUILD_DIR:-$root/build/test}"
# Let ccache reuse objects built from another checkout of the same sources (CI builds a fresh
# clone in another folder).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

start=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON \
  -DZARN_BUILD_TESTS=ON -DZARN_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
built=$SECONDS

cd "$build"
status=0
ctest --output-on-failure -j "$(nproc)" || status=$?
tested=$SECONDS

# CI (.ci/run) also fuzzes every reader for 20 seconds (in its own clang build); ZARN_FUZZ_SECONDS
# asks for it outside CI, 0 leaves it out.
fuzz_seconds="${ZARN_FUZZ_SECONDS:-}"
if [ -z "$fuzz_seconds" ] && [ "${CI:-}" = "true" ]; then fuzz_seconds=20; fi
fuzzed=$tested
if [ -n "$fuzz_seconds" ] && [ "$fuzz_seconds" != 0 ]; then
  bash "$root/scripts/fuzz.sh" "$fuzz_seconds" || status=1
  fuzzed=$SECONDS
fi

echo "Build (configure and compile, $(nproc) jobs): $(duration $((built - start)))"
echo "Tests: $(duration $((tested - built)))"
if [ "$fuzzed" != "$tested" ]; then
  echo "Fuzzing (build and ${fuzz_seconds}s a target): $(duration $((fuzzed - tested)))"
fi
exit "$status"
