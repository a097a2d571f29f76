#!/bin/bash
# Runs inside the booted test container (quorvane-units-driver.service) and
# checks the installed package's units under the live systemd:
#   1. enrolls as the user quorvane against the stand-in (its CA is in the
#      container's trust store) and has the device approved at the mesh
#      address, with one approved peer;
#   2. quorvane-tunnel@web: the start returns only once the gateway
#      connection is up (active, status "connected", a live session at the
#      stand-in), a page of a web application on loopback comes back through
#      the stand-in's public listener, and the stop is the Ctrl+C path
#      (the agent exits by itself with status 0);
#   3. quorvane-files-serve with its share named in a drop-in: a listing,
#      an upload, a download and a delete from the peer's address, a refusal
#      for any other address, and the same clean stop;
#   4. the journal of both units: no seccomp kill, no denial, no restart;
#      and the exposure systemd rates each loaded unit at stays at most 2.0.
# Writes "pass" or "fail: REASON" to /var/lib/quorvane-units/verdict and
# its log beside it; the unit then powers the container off.
# Settings (from /etc/quorvane-units/env): API, ADMIN, PUBLIC, MESH, PEER,
# STRANGER.
set -uo pipefail

out=/var/lib/quorvane-units
mkdir -p "$out"
exec >"$out/driver.log" 2>&1
state=/var/lib/quorvane/device.json
tunnel=quorvane-tunnel@web.service
files=quorvane-files-serve.service
peer_id=units-peer
export NO_PROXY='*' no_proxy='*'

verdict() {
  echo "$1" >"$out/verdict"
  echo "verdict: $1"
}
fail() {
  verdict "fail: $*"
  exit 1
}
step() { printf '\n==> %s\n' "$*"; }
admin() { curl -sS --fail --max-time 10 "$@"; }
prop() { systemctl show -p "$1" --value "$2"; }

# Stops a unit and checks that the agent ended by itself with status 0
# after the interrupt (SIGINT is the units' stop signal). systemd forgets a
# stopped unit's exit status once it unloads it, so the check reads what
# systemd logged for this stop: "Deactivated successfully" is logged only
# for a clean end, and a process ended by a signal (SIGINT included, which
# systemd would count as clean) or killed after the stop timeout shows up
# as "Main process exited, code=killed" or "timed out".
stop_cleanly() {
  local unit=$1 cursor log=""
  cursor=$(journalctl -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
  timeout 60 systemctl stop "$unit" || fail "systemctl stop $unit failed"
  for _ in $(seq 1 50); do
    log=$(journalctl --no-pager -o cat --after-cursor "$cursor" -u "$unit")
    grep -q 'Deactivated successfully\|Main process exited\|Failed with result' <<<"$log" && break
    sleep 0.1
  done
  echo "$unit stop:"
  echo "$log"
  grep -q 'Deactivated successfully' <<<"$log" || fail "$unit did not end cleanly on its stop"
  if grep -q 'Main process exited\|timed out\|Killing' <<<"$log"; then
    fail "$unit was ended by a signal instead of exiting with status 0"
  fi
}

# Waits (bounded) until a TCP port answers an HTTP request.
wait_http() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --max-time 2 "$1" && return 0
    sleep 0.1
  done
  return 1
}

step "Enrolling as the user quorvane against $API"
token=$(admin -X POST "$ADMIN/admin/tokens" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
[ ${#token} -eq 43 ] || fail "the stand-in returned no enrollment token"
printf '%s\n' "$token" | timeout 60 runuser -u quorvane -- quorvane enroll -state "$state" -server "$API" -name units-host ||
  fail "enrollment as quorvane failed"
[ "$(stat -c %U "$state")" = quorvane ] || fail "the identity is not owned by quorvane"
device=$(admin "$ADMIN/admin/devices" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
[ -n "$device" ] || fail "the stand-in lists no enrolled device"
admin -X POST "$ADMIN/admin/devices/$device/approve" -d "{\"address\":\"$MESH\"}" >/dev/null ||
  fail "approving the device failed"
admin -X POST "$ADMIN/admin/peers" -d "{\"id\":\"$peer_id\",\"name\":\"peer\",\"public_key\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\",\"address\":\"$PEER\",\"endpoint\":\"\"}" >/dev/null ||
  fail "adding the peer failed"
echo "device $device approved at $MESH; peer $peer_id at $PEER"

step "A web application on loopback"
mkdir -p /srv/app
page="page of the application behind quorvane-tunnel@web"
echo "$page" >/srv/app/index.html
systemd-run --quiet --unit=units-app python3 -m http.server 8080 --bind 127.0.0.1 --directory /srv/app ||
  fail "the web application did not start"
wait_http http://127.0.0.1:8080/ || fail "the web application does not answer on 127.0.0.1:8080"

step "quorvane-tunnel@web"
printf 'QUORVANE_TUNNEL_ID=%s\nQUORVANE_LOCAL=%s\n' web http://127.0.0.1:8080 >/etc/quorvane/tunnel-web.env
timeout 120 systemctl start "$tunnel" || fail "systemctl start $tunnel failed"
# Type=notify: the start returns only after READY=1, which the agent sends
# with its first gateway connection, so the session is live already.
active=$(prop ActiveState "$tunnel")
text=$(prop StatusText "$tunnel")
live=$(admin "$ADMIN/admin/stats" | sed -n 's/.*"live":\([0-9]*\).*/\1/p')
echo "after start: ActiveState=$active StatusText=$text live gateway sessions=$live"
[ "$active" = active ] || fail "$tunnel is $active after its start returned"
[ "$text" = connected ] || fail "$tunnel reports '$text' instead of 'connected'"
[ "${live:-0}" -ge 1 ] || fail "the start of $tunnel returned before its gateway session was up"
answer=$(curl -sS --max-time 20 "$PUBLIC/index.html") || fail "no answer through the public listener"
[ "$answer" = "$page" ] || fail "the public listener answered '$answer'"
echo "through $PUBLIC: $answer"
stop_cleanly "$tunnel"

step "quorvane-files-serve"
install -d -o quorvane -g quorvane -m 0750 /srv/share
echo "shared before the start" >/srv/share/before.txt
chown quorvane:quorvane /srv/share/before.txt
printf 'QUORVANE_ROOT=%s\nQUORVANE_ALLOW_DEVICE=%s\n' /srv/share "$peer_id" >/etc/quorvane/files-serve.env
mkdir -p /etc/systemd/system/$files.d
printf '[Service]\nReadWritePaths=/srv/share\n' >/etc/systemd/system/$files.d/share.conf
systemctl daemon-reload
timeout 120 systemctl start "$files" || fail "systemctl start $files failed"
active=$(prop ActiveState "$files")
text=$(prop StatusText "$files")
echo "after start: ActiveState=$active StatusText=$text"
[ "$active" = active ] || fail "$files is $active after its start returned"
[ "$text" = "sharing on $MESH:8090" ] || fail "$files reports '$text'"

# One request from an address: prints the body, then the status code on a
# line of its own.
files_request() {
  local from=$1 target=$2
  shift 2
  curl -s --max-time 20 --interface "$from" -H 'X-Quorvane-Protocol: 1' -w '\n%{http_code}' "$@" "http://$MESH:8090$target"
}
expect() {
  local what=$1 want=$2 got=$3
  [ "${got##*$'\n'}" = "$want" ] || fail "$what: status ${got##*$'\n'} instead of $want (${got%$'\n'*})"
  echo "$what: $want"
}
r=$(files_request "$PEER" '/?path=.')
expect "listing" 200 "$r"
[[ $r == *'"name":"before.txt"'* ]] || fail "the listing lacks before.txt: $r"
head -c 1048576 /dev/urandom >/tmp/upload.bin
r=$(files_request "$PEER" '/?path=up.bin' -T /tmp/upload.bin)
expect "upload" 201 "$r"
cmp -s /tmp/upload.bin /srv/share/up.bin || fail "the uploaded file differs from what was sent"
[ "$(stat -c %U /srv/share/up.bin)" = quorvane ] || fail "the uploaded file is not owned by quorvane"
r=$(curl -s --max-time 20 --interface "$PEER" -H 'X-Quorvane-Protocol: 1' -o /tmp/download.bin -w '%{http_code}' "http://$MESH:8090/?path=up.bin")
[ "$r" = 200 ] || fail "download: status $r instead of 200"
cmp -s /tmp/upload.bin /tmp/download.bin || fail "the downloaded file differs from the uploaded one"
echo "download: 200, same bytes"
r=$(files_request "$PEER" '/?path=up.bin' -X DELETE -H 'X-Quorvane-Confirm: delete')
expect "delete" 204 "$r"
[ ! -e /srv/share/up.bin ] || fail "the deleted file is still there"
r=$(files_request "$STRANGER" '/?path=.')
expect "listing from $STRANGER" 403 "$r"
stop_cleanly "$files"

step "The journal of both units"
for unit in "$tunnel" "$files"; do
  restarts=$(prop NRestarts "$unit")
  [ "$restarts" = 0 ] || fail "$unit was restarted $restarts times"
done
journal=$(journalctl -b --no-pager -o short-precise -u "$tunnel" -u "$files")
echo "$journal"
bad=$(grep -Ei 'SIGSYS|status=31|code=(killed|dumped)|core dump|audit|denied|not permitted|Scheduled restart|failed with result' <<<"$journal")
[ -z "$bad" ] || fail "the journal shows: $(head -n 1 <<<"$bad")"

step "Exposure of the loaded units"
for unit in "$tunnel" "$files"; do
  rating=$(systemd-analyze security --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [ -n "$rating" ] || fail "no exposure rating for $unit"
  echo "$unit exposure $rating"
  awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "$unit is rated $rating, above 2.0"
done

verdict pass
