#!/usr/bin/env bash
# Installs what is needed, builds the host in release mode and starts it against the cloud
# stand-in on loopback. With no options the host runs as the service ("--service").
# ZARN_RUN_XVFB=1 also starts an X display of its own (Xvfb, 1280x720) for the host to show its
# viewers; ZARN_SIM_DISPLAY=x11 with DISPLAY set shows that display instead.
# ZARN_RUN_SERVICE_ACCOUNT=1 runs the host as the machine's service account (LocalSystem in
# session 0), as the installed service runs: it then starts the agent in the person's session,
# which the agent's windows, presenting and USB redirection need.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${ZARN_RUN_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF \
  -DZARN_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target ZarnConnect zarn-sim-cloud zarn-sim-viewer

if [ "$#" -eq 0 ]; then set -- --service; fi

# True when a cloud stand-in answers its health check on 127.0.0.1:8000.
cloud_healthy() {
  (
    exec 3<>/dev/tcp/127.0.0.1/8000 || exit 1
    printf 'GET /_sim/health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
    IFS= read -r -t 2 status <&3 || exit 1
    [[ "$status" == *" 200 "* ]]
  ) 2>/dev/null
}
cloud_pid=""
host_pid=""
xvfb_pid=""
stop() {
  trap - INT TERM EXIT
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  if [ -n "$cloud_pid" ] && kill -0 "$cloud_pid" 2>/dev/null; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$cloud_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
}
trap stop INT TERM EXIT

if [ "${ZARN_RUN_XVFB:-}" = "1" ]; then
  # The display number Xvfb picks itself, written on a descriptor once it listens.
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  IFS= read -r -t 10 number <&"$displayfd" || { echo "Xvfb did not start." >&2; exit 1; }
  exec {displayfd}<&-
  export DISPLAY=":$number" ZARN_SIM_DISPLAY=x11
  echo "The host shows the X display $DISPLAY."
fi

if cloud_healthy; then
  echo "Using the cloud stand-in already answering on 127.0.0.1:8000."
else
  state="$build/sim/cloud-state"
  mkdir -p "$state"
  "$build/sim/cloud/zarn-sim-cloud" --state-dir "$state" &
  cloud_pid=$!
  for _ in $(seq 1 100); do
    cloud_healthy && break
    kill -0 "$cloud_pid" 2>/dev/null || { echo "The cloud stand-in did not start." >&2; exit 1; }
    sleep 0.1
  done
fi

if [ "${ZARN_RUN_SERVICE_ACCOUNT:-}" = "1" ]; then
  export ZARN_SIM_IDENTITY='{"sid":"S-1-5-18","user":"SYSTEM","domain":"NT AUTHORITY","session":0,"integrity":16384,"service":true,"elevated":true}'
  echo "The host runs as the machine's service account."
fi

echo "Starting ZarnConnect $*"
echo "Look for \"Signed on\" in $build/sim/Logs/Service_$(date +%Y_%m_%d).log and for the"
echo "device online at http://127.0.0.1:3000/_sim/state. Ctrl-C stops both."
ZARN_ENV=localhost ZARN_QUELM_HOST=127.0.0.1 "$build/sim/host/ZarnConnect" "$@" &
host_pid=$!
set +e
wait "$host_pid"
status=$?
host_pid=""
exit "$status"
