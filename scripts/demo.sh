#!/usr/bin/env bash
# The local demo band. The tunnel is not yet in this build: the demo builds
# korvane and shows what it can do so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target korvane
demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
echo "--- korvane -v"
XDG_DATA_HOME=$demo_home ./build/bin/korvane/korvane -v
echo "--- korvane -h"
XDG_DATA_HOME=$demo_home ./build/bin/korvane/korvane -h || true
echo "The demo band in network namespaces needs the tunnel, which this build does not have yet."
