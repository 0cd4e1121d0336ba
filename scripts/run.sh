#!/usr/bin/env bash
# Installs what is needed, builds the host in release mode and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${ZARN_RUN_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF \
  -DZARN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/sim/host/ZarnConnect" ]; then
  exec "$build/sim/host/ZarnConnect" "$@"
fi
echo "Built the libraries in $build; the host program is not part of this build yet."
