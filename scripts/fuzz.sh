#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time from its seed corpus: FUZZ_SECONDS each (default 20).
# Exits non-zero when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOR_FUZZ=ON -DKOR_TESTS=OFF -DKOR_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_all -j "$(nproc)"
for bin in build-fuzz/tests/fuzz/fuzz_*; do
  name=$(basename "$bin")
  seeds=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "--- $name (${secs} s)"
  set +e
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$name-" "$work" >"build-fuzz/$name.log" 2>&1
  rc=$?
  set -e
  tail -n 2 "build-fuzz/$name.log"
  rm -rf "$work"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name failed (exit $rc); the input is in build-fuzz/$name-*"
    exit 1
  fi
done
echo "fuzz: all targets ran ${secs} s without a finding"
