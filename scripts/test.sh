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

stage "ThreadSanitizer: configuration snapshots across threads"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_TSAN=ON -DKOR_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target korvane_confmgr_test
if ! TSAN_OPTIONS=halt_on_error=1 build-tsan/bin/korvane/korvane_confmgr_test \
    >build-tsan/confmgr_test.log 2>&1; then
  tail -n 60 build-tsan/confmgr_test.log
  exit 1
fi
grep -E '^\[  (PASSED|FAILED)' build-tsan/confmgr_test.log

stage "benchmarks (figures against the anchors, not pass/fail)"
build/bin/korvane/wireguard/crypto_bench 2>/dev/null | grep -E '^RATIO' || true
build/bin/korvane/wireguard/wg_bench 2>/dev/null | grep -E '^(FULL_HANDSHAKES_PER_S|X25519_SHARE|BM_TransportSealOpen1420)' || true

stage "fuzz targets (bounded: ${FUZZ_SECONDS:-15} s each)"
FUZZ_SECONDS=${FUZZ_SECONDS:-15} bash scripts/fuzz.sh

stage "done in $((SECONDS - t0)) s"
