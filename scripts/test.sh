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

echo "Build (configure and compile, $(nproc) jobs): $(duration $((built - start)))"
echo "Tests: $(duration $((tested - built)))"
exit "$status"
