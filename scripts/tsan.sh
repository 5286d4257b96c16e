#!/usr/bin/env bash
# The ThreadSanitizer stage: builds build-tsan (ThreadSanitizer, warnings as
# errors, no benchmarks) with only the targets it runs, then runs under it
# every test that runs more than one thread:
#   the log written by several threads (log_threads_test; the vtc_log cases of
#   libkor_test), the configuration snapshots (korvane_confmgr_test), the task
#   thread, its network watch and the MQTT lock (korvane_tasks_test,
#   korvane_netwatch_test, korvane_mqtt_test,
#   tasks_events_test), the MQTT client against its scripted broker's
#   flooding thread (mqtt_test), the STUN client against its scripted server
#   thread (korvane_stun_client_test), the connect time-out
#   (kor_net_netns_test), the tunnel as a process (korvane_tunnel_test), the
#   adapter's output thread carrying sends and writes (korvane_tun_test) and
#   the main loop handing to it (korvane_tunnel_wait_test), two
#   ThreadSanitizer-built korvane processes on two data-plane threads while
#   the band changes and the tunnel ends (tests/e2e/test_e2e_threads.py) and
#   a short soak of a whole band of them (tests/soak, TSAN_SOAK_SECONDS,
#   default 30 here).
# Prints one summary line per test binary; exits non-zero on the first
# failure or report, after showing the end of its log. The integration tests
# need root (namespaces, mosquitto); without root they are skipped.
#
#   bash scripts/tsan.sh    TSAN_BUILD_DIR (default build-tsan), TSAN_CMAKE_ARGS
#                           (more configure arguments), TSAN_SOAK_SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${TSAN_BUILD_DIR:-build-tsan}
case $build in /*) ;; *) build=$top/$build ;; esac
jobs=$(nproc)
t0=$SECONDS

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

# name (path in the build tree)  gtest filter  needs root
tests=(
  "tests/soak/log_threads_test|*|0"
  "lib/libkor/libkor_test|Vtc*|0"
  "bin/korvane/korvane_confmgr_test|*|0"
  "bin/korvane/korvane_tasks_test|*|0"
  "bin/korvane/korvane_netwatch_test|*|1"
  "bin/korvane/korvane_stun_client_test|*|0"
  "bin/korvane/mqtt/mqtt_test|*|0"
  "bin/korvane/korvane_mqtt_test|*|1"
  "bin/korvane/tasks_events_test|*|1"
  "lib/libkor/kor_net_netns_test|*|1"
  "bin/korvane/korvane_tunnel_test|*|1"
  "bin/korvane/korvane_tun_test|*|1"
  "bin/korvane/korvane_tunnel_wait_test|*|1"
)
targets=(korvane)
for t in "${tests[@]}"; do
  path=${t%%|*}
  targets+=("$(basename "$path")")
done

echo "tsan: configure and build ${build#"$top"/} (${#targets[@]} targets)"
mkdir -p "$build"
# shellcheck disable=SC2086 # TSAN_CMAKE_ARGS: several words
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_TSAN=ON -DKOR_WERROR=ON \
  -DKOR_BENCH=OFF ${TSAN_CMAKE_ARGS:-} >"$build/tsan-configure.log" 2>&1 ||
  { tail -n 40 "$build/tsan-configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >"$build/tsan-build.log" 2>&1 ||
  { grep -E 'error|FAILED' "$build/tsan-build.log" | head -n 40; exit 1; }
echo "tsan: built in $((SECONDS - t0)) s"

root=0
[ "$(id -u)" = 0 ] && root=1
logs=$build/tsan-logs
mkdir -p "$logs"

fail() {
  echo "tsan: $1 FAILED; the end of $2:"
  tail -n 80 "$2"
  exit 1
}

for t in "${tests[@]}"; do
  IFS='|' read -r path filter needs_root <<<"$t"
  name=$(basename "$path")
  # A target lives where its CMake file is (the soak's fragment may be
  # included from tests/ or from the top).
  bin=$build/$path
  [ -x "$bin" ] || bin=$(find "$build" -name "$name" -type f -perm -u+x | head -n 1)
  if [ "$needs_root" = 1 ] && [ $root = 0 ]; then
    echo "tsan: $name skipped (needs root)"
    continue
  fi
  if [ -z "$bin" ] || [ ! -x "$bin" ]; then
    echo "tsan: $name not built"
    exit 1
  fi
  log=$logs/$name.log
  s=$SECONDS
  if ! (cd "$top" && KOR_SOURCE_DIR=$top KOR_BINARY_DIR=$build \
        timeout 300 "$bin" --gtest_filter="$filter" >"$log" 2>&1); then
    fail "$name" "$log"
  fi
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    fail "$name (a report)" "$log"
  fi
  n=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\./\1/p' "$log")
  printf 'tsan: %-26s passed, %s tests, no report (%d s)\n' "$name" "${n:-?}" $((SECONDS - s))
done

# Two ThreadSanitizer-built processes on two data-plane threads: peer-set
# updates, an orderly end and a deleted adapter under a TCP stream. A
# report ends a process with TSan's status (66), which the test sees.
if [ $root = 1 ]; then
  log=$logs/e2e_threads.log
  s=$SECONDS
  if ! KORVANE_BIN=$build/bin/korvane/korvane KOR_THREADS_XFER_BYTES=$((4 << 20)) \
       PYTHONDONTWRITEBYTECODE=1 timeout 600 /usr/bin/python3 tests/e2e/test_e2e_threads.py \
       >"$log" 2>&1; then
    fail "e2e_threads" "$log"
  fi
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    fail "e2e_threads (a report)" "$log"
  fi
  echo "tsan: e2e_threads passed, no report ($((SECONDS - s)) s)"
else
  echo "tsan: e2e_threads skipped (needs root)"
fi

# A band of ThreadSanitizer-built processes: main loop, task thread, MQTT
# reconnects, restarts, configuration changes. Memory growth is not judged
# here (the sanitizer's own memory grows).
if [ $root = 1 ]; then
  log=$logs/soak.log
  s=$SECONDS
  if ! KORVANE_BIN=$build/bin/korvane/korvane KOR_SOAK_SECONDS=${TSAN_SOAK_SECONDS:-30} \
       KOR_SOAK_RSS_BOUND_KIB=0 KOR_SOAK_XFER_BYTES=$((4 << 20)) PYTHONDONTWRITEBYTECODE=1 \
       timeout 600 /usr/bin/python3 tests/soak/test_soak.py >"$log" 2>&1; then
    fail "soak" "$log"
  fi
  echo "tsan: soak $(grep -E '^SOAK duration' "$log" | sed 's/^SOAK //') ($((SECONDS - s)) s)"
else
  echo "tsan: soak skipped (needs root)"
fi

echo "tsan: done in $((SECONDS - t0)) s"
