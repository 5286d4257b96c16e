#!/usr/bin/env bash
# Builds OpenSSL and Jansson for 64-bit Windows: Debian's own source packages
# of the versions the Linux build links, cross-built as static libraries with
# the mingw-w64 posix toolchain and installed into a prefix kept by version
# outside the clone, so that a second run only checks it.
#
#   scripts/build-win-deps.sh          # prints the prefix as its last line
#
# KOR_WIN_DEPS_CACHE  where the prefixes live (default /var/cache/korvane-win-deps)
# KOR_WIN_DEPS_JOBS   parallel jobs (default: the number of CPUs, at most 8)
#
# apt-get source runs on a private source list and private state and cache
# folders under the cache: the machine's apt configuration is not changed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

cache=${KOR_WIN_DEPS_CACHE:-/var/cache/korvane-win-deps}
jobs=${KOR_WIN_DEPS_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
say() { echo "win-deps: $*" >&2; }

srcver() {  # the source package and version behind an installed -dev package
  dpkg-query -W -f '${source:Package}=${source:Version}' "$1" 2>/dev/null ||
    { say "$1 is not installed (scripts/install-deps.sh)"; exit 1; }
}
ossl=$(srcver libssl-dev)
jans=$(srcver libjansson-dev)
case $ossl in openssl=*) ;; *) say "libssl-dev comes from $ossl, not openssl"; exit 1 ;; esac
case $jans in jansson=*) ;; *) say "libjansson-dev comes from $jans, not jansson"; exit 1 ;; esac
# The layout's revision joins the versions in the prefix's name, so that a
# change of how the libraries are built is never mistaken for a cached build.
layout=r2
prefix=$cache/${ossl#*=}_${jans#*=}_$layout

if [ -f "$prefix/.complete" ]; then
  say "cached: $prefix"
  echo "$prefix"
  exit 0
fi

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar x86_64-w64-mingw32-ranlib \
    x86_64-w64-mingw32-windres dpkg-source perl make cmake flock; do
  command -v "$tool" >/dev/null ||
    { say "missing $tool (scripts/install-deps.sh)"; exit 1; }
done
t0=$SECONDS
mkdir -p "$cache"
# One build at a time per cache; a run that waited finds the prefix made.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  say "cached: $prefix"
  echo "$prefix"
  exit 0
fi
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The machine's Debian archives as deb-src lines, from its own source lists
# (one-line and deb822 forms); other vendors' repositories are left out.
apt=$cache/apt
mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/prefs"
python3 - "$apt/sources.list" /etc/apt/sources.list /etc/apt/sources.list.d/* <<'PY'
import re, sys
out, lines = sys.argv[1], []
def debian(uri):
    return re.search(r'://[^/]*debian\.org/debian(-security)?/?$', uri)
for path in sys.argv[2:]:
    try:
        text = open(path, encoding='utf-8').read()
    except OSError:
        continue
    if path.endswith('.sources'):
        for stanza in re.split(r'\n\s*\n', text):
            f = {}
            for l in stanza.splitlines():
                if l.strip().startswith('#') or ':' not in l:
                    continue
                k, v = l.split(':', 1)
                f[k.strip().lower()] = v.split()
            if 'deb' not in f.get('types', []) or f.get('enabled', ['yes'])[0] == 'no':
                continue
            key = f.get('signed-by', [])
            opt = f' [signed-by={key[0]}]' if key and key[0].startswith('/') else ''
            for uri in f.get('uris', []):
                if debian(uri):
                    for suite in f.get('suites', []):
                        lines.append(f"deb-src{opt} {uri} {suite} {' '.join(f.get('components', []))}")
    elif path.endswith('.list'):
        for l in text.splitlines():
            m = re.match(r'\s*deb\s+(\[[^]]*\]\s+)?(\S+)\s+(.*)', l)
            if m and debian(m.group(2)):
                lines.append(f"deb-src {m.group(1) or ''}{m.group(2)} {m.group(3)}")
if not lines:
    sys.exit('win-deps: no Debian archive in the apt source lists')
open(out, 'w').write('\n'.join(dict.fromkeys(lines)) + '\n')
PY
aptopts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
  -o Dir::Etc::Preferences="$apt/prefs/none" -o Dir::Etc::PreferencesParts="$apt/prefs"
  -o Dir::State="$apt/state" -o Dir::State::status=/var/lib/dpkg/status
  -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt-get -qq "${aptopts[@]}" update

# The installed version when the archive still has it; otherwise (a machine
# not upgraded since a security release replaced it) the archive's newest of
# the same upstream series that its mirror can deliver, said so.
candidates() {
  local pkg=${1%%=*} want=${1#*=} series all
  series=$(sed -E 's/^([0-9]+\.[0-9]+)\..*/\1./; s/^([0-9]+\.[0-9]+)-.*/\1/' <<<"$want")
  all=$(apt-cache "${aptopts[@]}" showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p')
  grep -Fx -- "$want" <<<"$all" || true
  grep -F -- "$series" <<<"$all" | grep -Fvx -- "$want" | sort -urV || true
}
fetch() {  # fetch PKG=VER: prints PKG=VER of the source tree it unpacked
  local v
  for v in $(candidates "$1"); do
    rm -rf "$work/src" && mkdir -p "$work/src"
    if (cd "$work/src" && apt-get -qq "${aptopts[@]}" source "${1%%=*}=$v" >/dev/null 2>&1); then
      [ "$v" = "${1#*=}" ] ||
        say "the archive no longer has ${1%%=*} ${1#*=}; using ${1%%=*} $v of the same series"
      mv "$work/src"/"${1%%=*}"-*/ "$work/"
      echo "${1%%=*}=$v"
      return
    fi
  done
  say "no source of ${1%%=*} ${1#*=} or its series could be fetched"
  exit 1
}
say "fetching the sources of $ossl $jans"
fossl=$(fetch "$ossl")
fjans=$(fetch "$jans")
built=$cache/${fossl#*=}_${fjans#*=}_$layout
if [ -f "$built/.complete" ]; then
  [ "$built" = "$prefix" ] || ln -sfn "$(basename "$built")" "$prefix"
  say "cached: $built"
  echo "$prefix"
  exit 0
fi
osrc=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
jsrc=$(find "$work" -maxdepth 1 -type d -name 'jansson-*' | head -n1)
[ -n "$osrc" ] && [ -n "$jsrc" ] || { say "apt-get source gave no source trees"; exit 1; }
# Installed under its final path into a staging root, moved in place when
# whole: the pkg-config files name the real prefix.
dest=$work/dest
stage=$dest$built
mkdir -p "$stage/share/licenses"
say "sources in $((SECONDS - t0)) s"

# OpenSSL: the libraries only (no programs, tests or manuals); what the
# client never uses is left out to keep the build short. Its prefix and
# folders are compiled into the library as texts: they name a neutral
# folder, never the cache on this machine (nothing reads them: no
# configuration file is loaded and no module or engine exists), and the
# libraries are moved under the real prefix after the install.
ossl_prefix=/korvane-openssl
(
  cd "$osrc"
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- \
    --prefix="$ossl_prefix" --libdir=lib --openssldir="$ossl_prefix/ssl" no-autoload-config \
    no-shared no-tests no-module no-legacy no-engine no-dso no-dynamic-engine \
    no-comp no-srp no-dtls no-sctp no-ssl3 no-weak-ssl-ciphers no-ui-console \
    no-camellia no-aria no-seed no-sm2 no-sm3 no-sm4 no-idea no-bf no-cast no-rc2 \
    no-rc4 no-rc5 no-md2 no-md4 no-mdc2 no-rmd160 no-whirlpool no-des no-siphash \
    no-cmp no-cms no-ts no-ocsp no-ct no-gost no-scrypt no-padlockeng \
    CC=gcc-posix CXX=g++-posix >"$work/openssl-configure.log" 2>&1 ||
    { tail -n 30 "$work/openssl-configure.log" >&2; exit 1; }
  make -s -j "$jobs" build_libs >"$work/openssl-build.log" 2>&1 ||
    { tail -n 40 "$work/openssl-build.log" >&2; exit 1; }
  make -s install_dev DESTDIR="$work/ossl" >"$work/openssl-install.log" 2>&1 ||
    { tail -n 30 "$work/openssl-install.log" >&2; exit 1; }
  cp -a "$work/ossl$ossl_prefix/include" "$work/ossl$ossl_prefix/lib" "$stage/"
  sed -i "s|^prefix=.*|prefix=$built|" "$stage"/lib/pkgconfig/*.pc
  cp LICENSE.txt "$stage/share/licenses/OpenSSL-LICENSE.txt"
)
say "openssl in $((SECONDS - t0)) s"

# Jansson: its CMake, the static library only.
cmake -S "$jsrc" -B "$work/jansson-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" -DCMAKE_INSTALL_PREFIX="$built" \
  -DJANSSON_BUILD_SHARED_LIBS=OFF -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF \
  -DJANSSON_WITHOUT_TESTS=ON -DUSE_URANDOM=OFF >"$work/jansson-configure.log" 2>&1 ||
  { tail -n 30 "$work/jansson-configure.log" >&2; exit 1; }
cmake --build "$work/jansson-build" -j "$jobs" >"$work/jansson-build.log" 2>&1 ||
  { tail -n 30 "$work/jansson-build.log" >&2; exit 1; }
DESTDIR=$dest cmake --install "$work/jansson-build" >/dev/null
cp "$jsrc/LICENSE" "$stage/share/licenses/Jansson-LICENSE.txt"
printf 'openssl %s\njansson %s\n' "${fossl#*=}" "${fjans#*=}" >"$stage/VERSIONS"

rm -rf "$built"
mv "$stage" "$built"
touch "$built/.complete"
[ "$built" = "$prefix" ] || ln -sfn "$(basename "$built")" "$prefix"
say "built in $((SECONDS - t0)) s: $prefix"
echo "$prefix"
