#!/usr/bin/env bash
# Installs what is missing, builds korvane, and runs every test: the whole
# suite on a Release build (unit, integration, the band scenarios in network
# namespaces), the soak, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (a Debug build), every multi-threaded test under
# ThreadSanitizer (RelWithDebInfo), the benchmark figures, the Windows stage
# (cross-built, tested under wine) and the fuzz targets for a bounded time.
# Warnings are errors in every build. Exits non-zero on any failure. Run as
# root (the integration tests build network namespaces and TUN devices).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { echo; echo "=== $* ($(date -u +%T), $((SECONDS - t0)) s)"; }
t0=$SECONDS

stage "dependencies"
bash scripts/install-deps.sh

stage "build (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

stage "tests (Release): unit, integration, band scenarios"
(cd build && ctest -j "$jobs" -LE soak --output-on-failure --timeout 600)

stage "soak: traffic through a band while its configuration, broker and peers change"
(cd build && ctest -L soak --output-on-failure)

stage "build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOR_SANITIZE=ON -DKOR_BENCH=OFF \
  -DKOR_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"

stage "unit tests (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j "$jobs" -L unit --output-on-failure --timeout 300)

stage "ThreadSanitizer: every multi-threaded test"
bash scripts/tsan.sh

stage "benchmarks (figures against the anchors, not pass/fail)"
build/bin/korvane/wireguard/crypto_bench 2>/dev/null | grep -E '^(RATIO|implementation level|blake2s_1420: the latency floor)' || true
# The AVX2 paths on a CPU that has more, forced through the level choice,
# against OpenSSL with its AVX-512 paths masked off too (leaf 7 EBX bits
# AVX512F, DQ, IFMA, BW and VL), as an AVX2-only CPU would run both.
KORVANE_CPU_LEVEL=avx2 OPENSSL_ia32cap=":~0xc0230000" build/bin/korvane/wireguard/crypto_bench \
  --benchmark_filter='(seal|open)_(1420|2048)|blake2s_1420' 2>/dev/null | sed -n 's/^RATIO /RATIO avx2_/p' || true
build/bin/korvane/wireguard/wg_bench 2>/dev/null | grep -E '^(FULL_HANDSHAKES_PER_S|X25519_SHARE|BM_TransportSealOpen1420)' || true
build/bin/korvane/iface/korvane_dataplane_bench 2>/dev/null | grep -E '^RATIO' || true
build/bin/korvane/korvane_status_bench 2>/dev/null | grep -E '^RATIO' || true
build/bin/korvane/iface/korvane_peers_bench 2>/dev/null | grep -E '^(update|RATIO)' || true
# The tunnel between two namespaces against wireguard-go, raw veth and the
# floor relay (short runs: figures to look at, not the ones to quote).
bash scripts/bench-tunnel.sh --seconds 3 --pings 30 2>&1 |
  grep -E '^(RATIO|ping |(tcp1|tcp4|udp) )' || true

stage "Windows: dependencies (cached), korvane.exe and its zip, tests and end to end under wine"
bash scripts/test-windows.sh build-win

stage "fuzz targets (bounded: ${FUZZ_SECONDS:-60} s each)"
bash scripts/fuzz.sh

stage "done"
