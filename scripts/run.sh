#!/usr/bin/env bash
# Installs what is needed, builds the host in release mode and starts it against the cloud
# stand-in on loopback. With no options the host runs as the service ("--service").
# ZARN_RUN_XVFB=1 also starts an X display of its own (Xvfb, 1280x720) for the host to show its
# viewers; ZARN_SIM_DISPLAY=x11 with DISPLAY set shows that display instead.
# ZARN_RUN_SERVICE_ACCOUNT=1 runs the host as the machine's service account (LocalSystem in
# session 0), as the installed service runs: it then serves the person's agent (and starts it when
# a viewer asks the person to be let in), which interactive approval, presenting and USB need.
# ZARN_RUN_DRIVERS=1 also builds the drivers (virtual speaker, virtual mouse, USB emulation,
# virtual monitor) and their driver host, names the host in ZARN_SIM_WDK_HOST and, when no driver
# host of the sim root runs yet, runs the installer's tasks there ("--postinstall"), which start
# one driver host per installed device; they stay after the host stops, while their devices do.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${ZARN_RUN_BUILD_DIR:-$root/build/release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF \
  -DZARN_BUILD_BENCH=OFF
targets=(ZarnConnect zarn-sim-cloud zarn-sim-viewer)
drivers="${ZARN_RUN_DRIVERS:-}"
if [ -n "$drivers" ] && [ "$drivers" != "0" ] && [ "$drivers" != "1" ]; then
  echo "ZARN_RUN_DRIVERS must be 0 or 1, not \"$drivers\"." >&2
  exit 2
fi
if [ "$drivers" = "1" ]; then
  targets+=(zarn-sim-wdk-host zarnaudio zarnvms ZarnUsbUde ZarnVirtualMonitorDriver)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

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

# The machine's state of the stand-ins, as the host's processes find it.
sim_root="${ZARN_SIM_ROOT:-}"
if [ -z "$sim_root" ]; then
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    sim_root="$XDG_RUNTIME_DIR/zarn-sim"
  else
    sim_root="${TMPDIR:-/tmp}/zarn-sim-$(id -u)"
  fi
fi

# The driver hosts serving devices of the sim root, one line each: "<pid> <hardware id> <module>".
driver_hosts() {
  local lock pid args
  for lock in "$sim_root"/devices/hosts/*.lock; do
    [ -e "$lock" ] || continue
    IFS= read -r pid <"$lock" 2>/dev/null || continue
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    mapfile -d '' args <"/proc/$pid/cmdline" 2>/dev/null || continue
    [[ "${args[0]:-}" == *zarn-sim-wdk-host && "${args[1]:-}" == "--root-device" ]] || continue
    echo "$pid ${args[3]:-} $(basename "${args[2]:-}")"
  done
}

if [ "$drivers" = "1" ]; then
  export ZARN_SIM_WDK_HOST="$build/sim/wdk/zarn-sim-wdk-host"
  if [ -z "$(driver_hosts)" ]; then
    echo "Running the installer's tasks (--postinstall) on the sim root $sim_root."
    ZARN_ENV=localhost "$build/sim/host/ZarnConnect" --postinstall 1 ||
      { echo "The installer's tasks failed." >&2; exit 1; }
    # Each host takes its device's lock as it starts.
    for _ in $(seq 1 50); do
      [ "$(driver_hosts | wc -l)" -ge 3 ] && break
      sleep 0.1
    done
  fi
  hosts="$(driver_hosts)"
  if [ -z "$hosts" ]; then
    echo "No driver host runs." >&2
  else
    echo "Driver hosts running (pid, hardware id, driver):"
    while IFS= read -r line; do echo "  $line"; done <<<"$hosts"
  fi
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
