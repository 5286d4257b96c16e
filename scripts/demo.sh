#!/usr/bin/env bash
# The local demo band. As root on a fresh Debian machine: installs what is
# needed, builds korvane in build/, then runs a small band in network
# namespaces - the control service, MQTT broker, STUN server and relay on a
# "wan", three devices (one behind a NAT router) - and shows them enrolling,
# their NAT types, their tunnels, who reaches whom (as each status view says)
# and how fast, one device's status view before and after the direct path is
# cut, a transfer through the relay, and their statistics.
# Everything it makes is removed at the end except the logs, whose place it
# prints. The band itself is tests/e2e/bandenv.py; the story is tests/e2e/demo.py.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: run as root (it makes network namespaces)" >&2
  exit 1
fi
build=${KORVANE_DEMO_BUILD:-build}  # the build tree (build/ unless told)
echo "== installing what is missing and building korvane ($build/)"
bash scripts/install-deps.sh >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvane >/dev/null
py=/usr/bin/python3
[ -x "$py" ] || py=python3
echo "== the band"
KORVANE_BIN="$PWD/$build/bin/korvane/korvane" exec "$py" tests/e2e/demo.py
