#!/usr/bin/env bash
# The local demo band: a control service and two devices, each in its own
# network namespace, joined by a bridge. Both devices enroll with one-time
# tokens; the script shows their band files (keys masked), the service's
# registry, a reused token being refused, and what a tunnel start does in
# this build. Run as root; everything it makes is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target korvane >/dev/null
korvane=$top/build/bin/korvane/korvane
svc_py=$top/tests/controlsvc/korvane_controlsvc.py
py=/usr/bin/python3
[ -x "$py" ] || py=python3

tag=kvdemo$$
ns_svc=$tag-svc
work=$(mktemp -d)
svc_pid=
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  for ns in "$ns_svc" "$tag-alpha" "$tag-beta"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "network: service 10.99.0.1, devices alpha 10.99.0.11 and beta 10.99.0.12"
ip netns add "$ns_svc"
ip -n "$ns_svc" link set lo up
ip -n "$ns_svc" link add br0 type bridge
ip -n "$ns_svc" addr add 10.99.0.1/24 dev br0
ip -n "$ns_svc" link set br0 up
n=10
for dev in alpha beta; do
  n=$((n + 1))
  ns=$tag-$dev
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "v$n" netns "$ns" type veth peer name "p$n" netns "$ns_svc"
  ip -n "$ns" addr add "10.99.0.$n/24" dev "v$n"
  ip -n "$ns" link set "v$n" up
  ip -n "$ns_svc" link set "p$n" master br0 up
done

say "control service (HTTPS on 10.99.0.1:8443, its own CA)"
ip netns exec "$ns_svc" "$py" "$svc_py" serve --dir "$work/svc" --listen 0.0.0.0 --port 8443 \
  --host 10.99.0.1 --band-name demo --network 10.77.0.0/24 \
  --token TOKEN-ALPHA --token TOKEN-BETA >"$work/svc.log" 2>&1 &
svc_pid=$!
for _ in $(seq 100); do [ -s "$work/svc/port" ] && break; sleep 0.1; done
[ -s "$work/svc/port" ] || { cat "$work/svc.log"; exit 1; }

run_dev() {  # run_dev NAME ARGS...: korvane inside the device's namespace
  local dev=$1
  shift
  ip netns exec "$tag-$dev" env XDG_DATA_HOME="$work/$dev" KORVANE_API_HOST=10.99.0.1 \
    KORVANE_API_PORT=8443 KORVANE_CA_BUNDLE="$work/svc/ca.pem" "$korvane" "$@"
}

for dev in alpha beta; do
  say "$dev enrolls"
  token=TOKEN-$(echo "$dev" | tr a-z A-Z)
  run_dev "$dev" -e "$token" -n "$dev"
  echo "exit status $?"
  for f in "$work/$dev/Pelgrin Networks/Korvane/enroll"/band_*.json; do
    echo "$(stat -c '%a' "$f") $f"
    "$py" -c 'import json,sys; d=json.load(open(sys.argv[1]))
for k in ("jwt", "wireguard_privkey"):
    if k in d: d[k] = "(%d characters, not shown)" % len(d[k])
print(json.dumps(d, indent=2))' "$f"
  done
done

say "the service's registry"
ip netns exec "$ns_svc" "$py" "$svc_py" ctl --dir "$work/svc" state | "$py" -c '
import json,sys
s = json.load(sys.stdin)
def strip(o):
    if isinstance(o, dict):
        return {k: ("..." if k in ("jwt", "access_token", "admin_token") else strip(v)) for k, v in o.items()}
    if isinstance(o, list):
        return [strip(v) for v in o]
    return o
print(json.dumps(strip(s), indent=2))'

say "a reused token is refused"
run_dev beta -e TOKEN-ALPHA -n again || echo "exit status $?"

say "tunnel start"
run_dev alpha || echo "exit status $?"
echo
echo "Demo finished; the namespaces and files are removed."
