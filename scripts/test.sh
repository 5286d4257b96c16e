#!/usr/bin/env bash
# Installs what is missing, builds korvane, and runs every test: the whole
# suite on a release build, then the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Exits non-zero on any failure. Run as root
# (the integration tests build network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

stage() { echo; echo "=== $* ($(date -u +%T))"; }
t0=$SECONDS

stage "dependencies"
bash scripts/install-deps.sh

stage "build (release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

stage "tests (release)"
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

stage "build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON -DKOR_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

stage "unit tests (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$jobs" -L unit --output-on-failure --timeout 300)

stage "fuzz targets (bounded: ${FUZZ_SECONDS:-15} s each)"
FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz.sh

stage "done in $((SECONDS - t0)) s"
