#!/usr/bin/env bash
# The Windows stage: OpenSSL and Jansson for Windows (scripts/build-win-deps.sh,
# cached by version outside the clone), the whole program and the Windows
# tests cross-built with mingw-w64 from the same CMake tree, the tests run
# under wine (one persistent wine server for them), then korvane.exe end to
# end under wine against the test tree's real servers in network namespaces
# (tests/win32/wine_e2e_test.py, root).
#
#   scripts/test-windows.sh [build dir, default build-win]
#
# Needs the Debian packages g++-mingw-w64-x86-64-posix, wine, wine64 and
# dpkg-dev; the end-to-end step also the Linux program (build/, or KORVANE_BIN)
# and the band's servers (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build-win}
case $build in /*) ;; *) build=$top/$build ;; esac
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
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

stage "OpenSSL and Jansson for Windows"
t=$SECONDS
deps=$(KOR_WIN_DEPS_JOBS=$jobs bash scripts/build-win-deps.sh | tail -n1)
echo "prefix $deps ($((SECONDS - t)) s)"

# A wine prefix of our own in the build tree, and its server kept running
# for the tests (a start per test program would cost half a second).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
trap 'WINEPREFIX=$build/wineprefix wineserver -k 2>/dev/null || true' EXIT
wineboot -i >/dev/null 2>&1  # makes the prefix on the first run

stage "cross build"
t=$SECONDS
# Libraries found under another prefix stay in CMake's cache: start the
# configuration afresh when the prefix changed.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "KOR_WIN_DEPS_PREFIX:UNINITIALIZED=$deps" "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" \
  -DKOR_WIN_DEPS_PREFIX="$deps" -DKOR_WIN32_PARTIAL=OFF >/dev/null
cmake --build "$build" -j "$jobs"
echo "built in $((SECONDS - t)) s"

# Every unit of the program is compiled by the Windows build (nothing is
# left to a syntax-only check any more): a new one that is not fails here.
mapfile -t units < <(find lib/libkor bin/korvane -name '*.cc' ! -name '*_test.cc' \
  ! -name '*_bench.cc' ! -name '*_test_util.cc' ! -path '*/posix/*' | sort)
missing=$(python3 - "$build/compile_commands.json" "${units[@]}" <<'PY'
import json, os, sys
built = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
print(" ".join(u for u in sys.argv[2:] if os.path.realpath(u) not in built))
PY
)
if [ -n "$missing" ]; then
  echo "not compiled for Windows: $missing" >&2
  exit 1
fi
echo "${#units[@]} translation units compiled for Windows"

# korvane.exe is linked statically: it imports only DLLs that come with
# Windows (wintun.dll is loaded at run time). The zip holds what it should.
dlls=$(x86_64-w64-mingw32-objdump -p "$build/bin/korvane/korvane.exe" |
  sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
for d in $dlls; do
  case $d in
    advapi32.dll | bcrypt.dll | crypt32.dll | iphlpapi.dll | kernel32.dll | msvcrt.dll | \
      ole32.dll | shell32.dll | user32.dll | ws2_32.dll) ;;
    *) echo "korvane.exe imports $d, which Windows does not bring" >&2; exit 1 ;;
  esac
done
echo "korvane.exe imports $dlls"
# The product starts no program, and ships without its debug data (kept
# beside it) and without the build machine's source and build folders.
exe=$build/bin/korvane/korvane.exe
# Each listing is read whole (grep -q would end the pipe early, and
# pipefail would turn a hit into a miss).
imports=$(x86_64-w64-mingw32-objdump -p "$exe")
if grep -Eq 'CreateProcess|ShellExecute|WinExec' <<<"$imports"; then
  echo "korvane.exe imports a call that starts a program" >&2; exit 1
fi
if grep -q '\.debug_' <<<"$(x86_64-w64-mingw32-objdump -h "$exe")"; then
  echo "korvane.exe carries debug data" >&2; exit 1
fi
[ -s "$exe.debug" ] || { echo "no $exe.debug beside korvane.exe" >&2; exit 1; }
texts=$(strings "$exe")
if grep -F -e "$top/" -e "$build/" -e "$(dirname "$deps")/" <<<"$texts" >&2; then
  echo "korvane.exe holds the paths of this build machine above" >&2; exit 1
fi
echo "korvane.exe: $(stat -c %s "$exe") bytes, $(grep -c / <<<"$texts") strings with a /"
zip=$(ls "$build"/korvane-*-win64.zip)
python3 - "$zip" <<'PY'
import os, sys, zipfile
names = sorted(n.split("/", 1)[1] for n in zipfile.ZipFile(sys.argv[1]).namelist()
               if not n.endswith("/"))
want = ["Jansson-LICENSE.txt", "LICENSE", "OpenSSL-LICENSE.txt", "README.md", "korvane.exe",
        "mingw-w64-runtime-COPYRIGHT.txt"]
if names != want:
    sys.exit("%s holds %s, not %s" % (sys.argv[1], names, want))
print("%s: %s" % (os.path.basename(sys.argv[1]), " ".join(names)))
PY

stage "tests under wine"
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300)

stage "end to end under wine"
# Each device's prefix is a copy of this one, with a server of its own.
wineserver -k 2>/dev/null || true
wineserver -w
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root for network namespaces"
else
  export KORVANE_EXE=$build/bin/korvane/korvane.exe
  export KORVANE_WINE_EXE=$build/tests/win32/korvane_wine.exe
  export KORVANE_WINTUN_DOUBLE=$build/tests/win32/wintun.dll
  export KORVANE_CERT_STORE_TOOL=$build/tests/win32/cert_store_tool.exe
  export KORVANE_WINE_TEMPLATE=$WINEPREFIX
  export KORVANE_BIN=${KORVANE_BIN:-$top/build/bin/korvane/korvane}
  if [ ! -x "$KORVANE_BIN" ]; then
    echo "building the Linux program for the texts to compare with"
    cmake -S . -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_WERROR=ON >/dev/null
    cmake --build "$top/build" -j "$jobs" --target korvane
  fi
  PYTHONDONTWRITEBYTECODE=1 timeout 600 python3 tests/win32/wine_e2e_test.py
fi

# korvane.exe's data path against a Linux device, on the end-to-end step's
# settings (KORVANE_EXE and the rest; it skips, status 77, without them).
stage "data path under wine"
st=0
PYTHONDONTWRITEBYTECODE=1 timeout 600 python3 tests/win32/wine_datapath_test.py || st=$?
# Skipped (77) only where the end-to-end step could not run: not as root.
if [ "$st" -ne 0 ] && { [ "$st" -ne 77 ] || [ "$(id -u)" -eq 0 ]; }; then exit "$st"; fi

echo
echo "=== windows stage passed in $((SECONDS - t0)) s"
