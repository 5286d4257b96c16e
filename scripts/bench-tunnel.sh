#!/bin/sh
# Tunnel throughput against wireguard-go, both in network namespaces of one
# local band (root). Prints the figures and RATIO lines; asserts nothing.
#   KORVANE_BIN=build/bin/korvane/korvane bash scripts/bench-tunnel.sh [--seconds N]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KORVANE_BIN:-}" ]; then
  KORVANE_BIN="$top/build/bin/korvane/korvane"
  export KORVANE_BIN
fi
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$top/scripts/bench_tunnel.py" "$@"
