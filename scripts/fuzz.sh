#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time from its seed corpus: FUZZ_SECONDS each (default 60),
# FUZZ_JOBS targets at a time (default: the number of CPUs). Every run first
# replays the whole seed corpus, so an input that once crashed a target and
# was added to its corpus is checked again each time.
# Exits non-zero when a target finds a crash; the input is kept in
# build-fuzz/<target>-crash-* (FUZZ_BUILD_DIR names another build tree).
#
# With FUZZ_MERGE=1 the seeds grow with what the run found: each target's
# seeds and findings are minimised with -merge=1 into a fresh directory,
# which then replaces tests/fuzz/corpus/<target> (commit it).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
merge=${FUZZ_MERGE:-0}
bdir=${FUZZ_BUILD_DIR:-build-fuzz}
t0=$SECONDS

CC=clang CXX=clang++ cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKOR_FUZZ=ON -DKOR_WERROR=ON -DKOR_TESTS=OFF -DKOR_BENCH=OFF >/dev/null
cmake --build "$bdir" --target fuzz_all -j "$(nproc)"
echo "fuzz: targets built in $((SECONDS - t0)) s"

# run_one NAME: one target, its log in <build>/NAME.log, its findings in
# <build>/NAME.work; the last line of the log tells the outcome.
run_one() {
  local name=$1 bin=$bdir/tests/fuzz/$1
  local seeds=tests/fuzz/corpus/$name work=$bdir/$name.work
  rm -rf "$work"
  mkdir -p "$work"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  local start=$SECONDS rc=0
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$bdir/$name-" "$work" >"$bdir/$name.log" 2>&1 || rc=$?
  local cov
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$bdir/$name.log" | tail -n 1)
  echo "--- $name: exit $rc, $((SECONDS - start)) s, ${cov:-no coverage line}"
  if [ "$rc" -ne 0 ]; then
    tail -n 30 "$bdir/$name.log"
    echo "fuzz: $name failed (exit $rc); the input is in $bdir/$name-*"
    return 1
  fi
  if [ "$merge" = 1 ]; then
    local fresh=$bdir/$name.merged
    rm -rf "$fresh"
    mkdir -p "$fresh"
    "$bin" -merge=1 -timeout=10 -rss_limit_mb=2048 "$fresh" "$work" \
      >"$bdir/$name.merge.log" 2>&1
    rm -rf "$seeds"
    mkdir -p "$seeds"
    cp "$fresh"/* "$seeds"/ 2>/dev/null || true
    echo "    $name: corpus now $(ls "$seeds" | wc -l) inputs"
  fi
}
export -f run_one
export secs merge bdir

targets=$(cd $bdir/tests/fuzz && ls fuzz_* | sort)
set +e
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  echo "fuzz: a target failed (see above)"
  exit 1
fi
echo "fuzz: $(echo $targets | wc -w) targets ran ${secs} s each without a finding" \
  "(${jobs} at a time, $((SECONDS - t0)) s in all)"
