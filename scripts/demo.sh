#!/usr/bin/env bash
# A walk through the whole agent on one machine: starts the local stand-in
# control plane in a temporary directory, enrolls a device with a one-time
# token, approves it, asks for its status, exports a WireGuard
# configuration and checks it with wg-quick, then publishes a small local
# web application (nginx on loopback) through `quorvane tunnel`, fetches a
# page through the stand-in's public listener and stops the tunnel with
# Ctrl+C (SIGINT).
#
#   scripts/demo.sh BUILD_DIR
#
# Exits non-zero as soon as any step fails. Secrets (the token, the
# credential, the private key) are never shown.
set -euo pipefail
. "$(dirname "$0")/standin.sh"

if [ $# -ne 1 ]; then
  echo "usage: scripts/demo.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
agent="$build/quorvane"
devplane="$build/quorvane-devplane"
for program in "$agent" "$devplane"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build the quorvane and quorvane-devplane targets first" >&2
    exit 1
  fi
done
for tool in curl wg wg-quick nginx; do
  if ! command -v "$tool" >/dev/null; then
    echo "demo: $tool is not installed" >&2
    exit 1
  fi
done

work=$(mktemp -d)
devplane_pid=""
tunnel_pid=""
nginx_pid=""
cleanup() {
  for pid in "$tunnel_pid" "$nginx_pid" "$devplane_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n==> %s\n' "$*"; }

# Everything talks to loopback only: keep any configured proxy out of it.
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export XDG_CONFIG_HOME="$work/config"
state="$XDG_CONFIG_HOME/quorvane/device.json"
conf="$work/qzv0.conf"

step "Starting the local stand-in control plane in $work/devplane"
if ! start_standin "$devplane" "$work"; then
  echo "demo: the stand-in did not start:" >&2
  cat "$work/devplane.err" >&2
  exit 1
fi
api=$(sed -n 's/^api //p' "$work/devplane.out")
admin=$(sed -n 's/^admin //p' "$work/devplane.out")
public=$(sed -n 's/^public //p' "$work/devplane.out")
export SSL_CERT_FILE="$work/devplane/ca.pem"
echo "API $api, admin $admin, public $public, trusting its CA through SSL_CERT_FILE=$SSL_CERT_FILE"

admin_call() { curl -sS --fail --noproxy '*' "$@"; }

step "Minting a one-time enrollment token through the admin interface (not shown)"
token=$(admin_call -X POST "$admin/admin/tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
if [ ${#token} -ne 43 ]; then
  echo "demo: the stand-in returned no token" >&2
  exit 1
fi

step "Enrolling: quorvane enroll -server $api -state $state -name demo (token on standard input)"
printf '%s\n' "$token" | "$agent" enroll -server "$api" -state "$state" -name demo 2>&1

step "Status before approval (the control plane refuses a pending device)"
if refusal=$("$agent" status 2>&1); then
  echo "demo: status succeeded for a device that is not approved yet" >&2
  exit 1
fi
echo "refused as expected: $refusal"

step "Approving the device through the admin interface"
device_id=$(admin_call "$admin/admin/devices" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$device_id" ] || { echo "demo: no enrolled device found" >&2; exit 1; }
admin_call -X POST "$admin/admin/devices/$device_id/approve" >/dev/null
echo "approved $device_id"

step "Adding a second, approved peer so the configuration has a [Peer] section"
peer_key=$(wg genkey | wg pubkey)
admin_call -X POST "$admin/admin/peers" \
  -d "{\"id\":\"peer-demo\",\"name\":\"demo-peer\",\"public_key\":\"$peer_key\",\"address\":\"10.203.0.50\",\"endpoint\":\"192.0.2.10:51820\"}" >/dev/null
echo "added peer-demo at 10.203.0.50"

step "quorvane status (default state path under XDG_CONFIG_HOME=$XDG_CONFIG_HOME)"
"$agent" status

step "quorvane config -out $conf"
"$agent" config -out "$conf"

step "The exported configuration (private key masked)"
sed 's/^PrivateKey = .*/PrivateKey = (hidden)/' "$conf"

step "Checking it with wg-quick strip"
wg-quick strip "$conf" >"$work/stripped.conf"
echo "wg-quick accepted $conf"

step "Starting a small web application on loopback (nginx)"
mkdir -p "$work/site" "$work/nginx"
# nginx's workers may run as an unprivileged user: let them reach the page
# (the identity file keeps its own owner-only folder and mode).
chmod 0711 "$work"
chmod 0755 "$work/site"
echo "Hello from the demo application behind the tunnel" >"$work/site/index.html"
if ! read -r app_port nginx_pid < <(bash "$(dirname "$0")/local_nginx.sh" "$work/nginx" "$work/site"); then
  app_port=""
fi
[ -n "$app_port" ] || { echo "demo: nginx did not start" >&2; exit 1; }
echo "web application on http://127.0.0.1:$app_port"

step "quorvane tunnel -id demo -local http://127.0.0.1:$app_port (in the background)"
"$agent" tunnel -id demo -local "http://127.0.0.1:$app_port" 2>"$work/tunnel.err" &
tunnel_pid=$!
for _ in $(seq 1 100); do
  grep -q '^Tunnel agent connected' "$work/tunnel.err" 2>/dev/null && break
  kill -0 "$tunnel_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^Tunnel agent connected' "$work/tunnel.err" 2>/dev/null; then
  echo "demo: the tunnel did not connect:" >&2
  cat "$work/tunnel.err" >&2
  exit 1
fi
cat "$work/tunnel.err"

step "A request through the gateway's public listener: curl $public/"
answer=$(curl -sS --noproxy '*' --max-time 20 "$public/")
echo "$answer"
[ "$answer" = "Hello from the demo application behind the tunnel" ] || { echo "demo: unexpected answer" >&2; exit 1; }

step "Ctrl+C: stopping the tunnel with SIGINT"
kill -INT "$tunnel_pid"
status=0
wait "$tunnel_pid" || status=$?
tunnel_pid=""
echo "quorvane tunnel exited with status $status"
[ "$status" -eq 0 ] || { cat "$work/tunnel.err" >&2; exit 1; }

step "Summary"
address=$(sed -n 's|^Address = \(.*\)/32$|\1|p' "$conf")
peers=$(grep -c '^\[Peer\]' "$conf" || true)
echo "device $device_id enrolled and approved; mesh address $address; $peers peer(s) in $conf"
echo "tunnel served the local application through the gateway and stopped cleanly"
echo "identity file: $state (mode $(stat -c %a "$state")); configuration mode $(stat -c %a "$conf")"
echo "demo finished"
