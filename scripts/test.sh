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

# LeakSanitizer stops a process's threads at exit with a tracer of its own, which on a busy
# machine now and then crashes ("Tracer caught signal", then "LeakSanitizer has encountered a
# fatal error"): a fault of the sanitizer, not of the program, and no leak report. Prints the
# failed test programs when each of them shows that crash and no sanitizer report; fails when
# any failed otherwise.
tracer_crashed_only() {
  local log=Testing/Temporary/LastTest.log failed=Testing/Temporary/LastTestsFailed.log
  [ -f "$log" ] && [ -f "$failed" ] || return 1
  local name section names=()
  while IFS=: read -r _ name; do
    section="$(awk -v n="$name" '
      !on && $0 ~ /^[0-9]+\/[0-9]+ Testing: / && substr($0, index($0, "Testing: ") + 9) == n { on = 1 }
      on { print }
      on && index($0, "\"" n "\" end time:") == 1 { exit }' "$log")"
    grep -q "Tracer caught signal" <<<"$section" || return 1
    grep -q "LeakSanitizer has encountered a fatal error" <<<"$section" || return 1
    if grep -q -E "ERROR: (Address|Leak)Sanitizer|SUMMARY: [A-Za-z]+Sanitizer|runtime error:" <<<"$section"; then
      return 1
    fi
    names+=("$name")
  done <"$failed"
  [ "${#names[@]}" -gt 0 ] || return 1
  printf '%s\n' "${names[@]}"
}

cd "$build"
status=0
ctest --output-on-failure -j "$(nproc)" || status=$?
# At most twice more, those programs alone: a real fault fails again.
for _ in 1 2; do
  if [ "$status" = 0 ] || ! crashed="$(tracer_crashed_only)"; then break; fi
  echo "The leak checker's tracer crashed in: $(echo $crashed); running them again."
  status=0
  ctest --output-on-failure -j "$(nproc)" -R "^($(paste -sd'|' <<<"$crashed"))\$" || status=$?
done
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
