#!/bin/sh
# Large bands: one korvane device listing 1, 1,000 and 10,000 peers, one of
# them a live korvane carrying iperf3, all in network namespaces of one local
# band (root). Prints the figures and RATIO lines against the 1-peer band;
# asserts nothing. About ten minutes, most of it waiting for the peer
# timer's back-off from 10,000 silent peers (--settle 0 skips that wait).
#   KORVANE_BIN=build/bin/korvane/korvane bash scripts/bench-scale.sh [--sizes 1,1000,10000]
#     [--tcp-runs 5] [--seconds 3] [--ramp 5] [--settle 400] [--idle 10]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KORVANE_BIN:-}" ]; then
  KORVANE_BIN="$top/build/bin/korvane/korvane"
  export KORVANE_BIN
fi
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$top/scripts/bench_scale.py" "$@"
