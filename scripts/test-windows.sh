#!/usr/bin/env bash
# The Windows stage: cross-builds libkor, the Windows adapter and every part
# of the program that needs neither OpenSSL nor Jansson with mingw-w64, runs
# their tests under wine (one persistent wine server for the whole stage),
# and compiles every other translation unit of the program for Windows
# syntax-only, against the Linux Jansson and OpenSSL headers alone.
#
#   scripts/test-windows.sh [build dir, default build-win]
#
# Needs the Debian packages g++-mingw-w64-x86-64-posix, wine and wine64.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build-win}
case $build in /*) ;; *) build=$top/$build ;; esac
jobs=$(nproc)
stage() { echo; echo "=== windows: $* ($(date -u +%T))"; }
t0=$SECONDS

stage "tools"
cxx=x86_64-w64-mingw32-g++-posix
for tool in $cxx wine wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "missing $tool: apt-get install g++-mingw-w64-x86-64-posix wine wine64" >&2
    exit 1
  fi
done

# A wine prefix of our own in the build tree, and its server kept running
# for the whole stage (a start per test program would cost half a second).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1  # makes the prefix on the first run

stage "cross build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" -j "$jobs"

stage "tests under wine"
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300)

stage "syntax-only: the rest of the program"
# Only the Jansson and OpenSSL headers of this machine, after mingw's own.
hdr=$build/syntax-headers
rm -rf "$hdr" && mkdir -p "$hdr/openssl"
ln -s /usr/include/jansson.h /usr/include/jansson_config.h "$hdr/"
ln -s /usr/include/openssl/* "$hdr/openssl/"
ln -sf /usr/include/x86_64-linux-gnu/openssl/* "$hdr/openssl/"
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers
  -Wno-stringop-overflow -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE
  -Ilib/libkor -Ilib/libkor/win32 -Ibin/korvane -Ibin/korvane/win32 -Ibin/korvane/wireguard
  -Ibin/korvane/mqtt -idirafter "$hdr")
mapfile -t units < <(find lib/libkor bin/korvane -name '*.cc' ! -name '*_test.cc' \
  ! -name '*_bench.cc' ! -name '*_test_util.cc' ! -path '*/posix/*' | sort)
log=$build/syntax.log
: >"$log"
if ! printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -I{} sh -c '"$0" "$@" {} >>"'"$log"'" 2>&1 || echo "FAILED: {}" >>"'"$log"'"' \
      "$cxx" "${flags[@]}" || grep -q '^FAILED' "$log"; then
  cat "$log"
  echo "syntax-only stage failed" >&2
  exit 1
fi
echo "${#units[@]} translation units compile for Windows"

# korvane.exe's data path against a Linux device, on the end-to-end step's
# settings (KORVANE_EXE and the rest; it skips, status 77, without them).
stage "data path under wine"
st=0
PYTHONDONTWRITEBYTECODE=1 timeout 600 python3 tests/win32/wine_datapath_test.py || st=$?
[ "$st" -eq 0 ] || [ "$st" -eq 77 ] || exit "$st"

echo
echo "=== windows stage passed in $((SECONDS - t0)) s"
