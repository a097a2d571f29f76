#!/usr/bin/env bash
# Proves the package's two systemd units under a live systemd: boots a
# minimal Debian 12 in a container with the built package installed, and
# lets a driver unit inside it enroll, start, use and stop both services
# against the local stand-in control plane (packaging/units/driver.sh lists
# the checks). Prints the driver's log and exits 0 only on its "pass".
#
#   packaging/test-units.sh PACKAGE.deb DEVPLANE
#
# Needs root, systemd-nspawn, mmdebstrap and unshare. The minimal root is
# built once from the Debian archive this machine's apt uses and kept under
# $QUORVANE_UNITS_CACHE (default /var/cache/quorvane-units), keyed by its
# package list and sources; each run works on a copy of it.
#
# Everything after the root is built runs inside a network namespace made
# here: its loopback carries the stand-in, the web application, the
# device's mesh address and the peer's address, and the container shares
# it (no private network of its own), so the host's interfaces are never
# changed and nothing leaves the namespace.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/standin.sh"
cache=${QUORVANE_UNITS_CACHE:-/var/cache/quorvane-units}
suite=bookworm
# What the driver needs beyond the package's own dependencies: a booting
# systemd, a trust store for the stand-in's CA, curl as the peer and the
# visitor, python3 for the web application.
base_packages=(systemd systemd-sysv dbus ca-certificates curl python3)
# Addresses on the namespace's loopback: the device's mesh address (the
# stand-in hands it out on approval), the approved peer and a stranger.
mesh=10.203.77.1
peer=10.203.77.2
stranger=10.203.77.3

fail() {
  echo "test-units: $*" >&2
  exit 1
}

# The Debian archive entries of this machine's apt for the given suite and
# its -updates and -security suites, as one-line sources ("deb URI SUITE
# main"), read from both the one-line and the deb822 formats.
host_sources() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v suite="$suite" '
    function emit(uri, s) {
      if (s == suite || s == suite "-updates" || s == suite "-security")
        if (!seen[uri " " s]++) print "deb " uri " " s " main"
    }
    function flush(   i, j, nu, ns, u, ss) {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no") {
        nu = split(uris, u, /[ \t]+/); ns = split(suites, ss, /[ \t]+/)
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) if (u[i] != "" && ss[j] != "") emit(u[i], ss[j])
      }
      types = uris = suites = enabled = ""
    }
    FNR == 1 { flush() }
    /^[ \t]*#/ { next }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
      if (key == "types") types = $0
      else if (key == "uris") uris = $0
      else if (key == "suites") suites = $0
      else if (key == "enabled") enabled = tolower($0)
      next
    }
    $1 == "deb" {
      i = 2
      if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      emit($i, $(i + 1))
    }
    END { flush() }' "${files[@]}"
}

# The package names of a .deb's Depends field, without versions; the first
# of each set of alternatives.
package_depends() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | sed '/^$/d'
}

# Makes (or finds) the cached root for this package list and these
# sources and prints its path.
cached_root() {
  local deb=$1 sources packages key root
  sources=$(host_sources)
  [ -n "$sources" ] || fail "this machine's apt has no Debian $suite entry in /etc/apt/sources.list or /etc/apt/sources.list.d"
  packages=$( (printf '%s\n' "${base_packages[@]}"; package_depends "$deb") | sort -u | paste -sd, -)
  key=$(printf '%s\n%s\n%s\n' "$suite" "$packages" "$sources" | sha256sum | cut -c1-16)
  root=$cache/root-$key
  if [ ! -d "$root" ]; then
    echo "test-units: building the minimal Debian $suite root $root (once)" >&2
    mkdir -p "$cache"
    rm -rf "$root.tmp"
    printf '%s\n' "$sources" >"$cache/sources-$key.list"
    # The archive is the only network use of the run; bound it.
    timeout 900 mmdebstrap --quiet --variant=minbase --include="$packages" \
      "$suite" "$root.tmp" "$cache/sources-$key.list" >&2 || fail "mmdebstrap could not build the root"
    mv "$root.tmp" "$root"
  fi
  echo "$root"
}

# The run's working folder and the stand-in's process, ended on every way out.
work=""
devplane_pid=""
cleanup() {
  if [ -n "$devplane_pid" ]; then
    kill "$devplane_pid" 2>/dev/null || true
    wait "$devplane_pid" 2>/dev/null || true
  fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

# Inside the network namespace: the stand-in, the container, the verdict.
in_namespace() {
  local deb=$1 devplane=$2 root=$3
  ip link set lo up
  for a in "$mesh" "$peer" "$stranger"; do ip addr add "$a/32" dev lo; done

  work=$(mktemp -d "$cache/run.XXXXXX")
  trap cleanup EXIT
  trap 'exit 1' INT TERM

  start_standin "$devplane" "$work" || fail "the stand-in did not start: $(cat "$work/devplane.err")"

  # A copy of the cached root, with the package, the stand-in's CA in the
  # trust store, and the driver and its settings.
  cp -a "$root" "$work/root"
  local r=$work/root
  cp "$deb" "$r/var/tmp/"
  cp "$work/devplane/ca.pem" "$r/usr/local/share/ca-certificates/quorvane-devplane.crt"
  # A persistent journal, to show what happened when the driver fails.
  install -d "$r/usr/local/lib/quorvane-units" "$r/etc/quorvane-units" "$r/var/log/journal"
  install -m 0755 "$here/units/driver.sh" "$r/usr/local/lib/quorvane-units/driver.sh"
  install -m 0644 "$here/units/quorvane-units-driver.service" "$r/etc/systemd/system/"
  {
    echo "API=$(sed -n 's/^api //p' "$work/devplane.out")"
    echo "ADMIN=$(sed -n 's/^admin //p' "$work/devplane.out")"
    echo "PUBLIC=$(sed -n 's/^public //p' "$work/devplane.out")"
    echo "MESH=$mesh"
    echo "PEER=$peer"
    echo "STRANGER=$stranger"
  } >"$r/etc/quorvane-units/env"
  local nspawn=(systemd-nspawn --quiet --register=no --keep-unit -D "$r")
  timeout 300 "${nspawn[@]}" -E DEBIAN_FRONTEND=noninteractive /bin/sh -ec "
    apt-get install -y -qq --no-install-recommends /var/tmp/$(basename "$deb") >/dev/null
    rm -f /var/tmp/$(basename "$deb")
    update-ca-certificates >/dev/null
    systemctl enable quorvane-units-driver.service >/dev/null 2>&1" </dev/null ||
    fail "the package could not be installed in the container"

  # The units the container runs are the package's, byte for byte.
  local unit
  for unit in quorvane-tunnel@.service quorvane-files-serve.service; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./lib/systemd/system/$unit" | cmp -s - "$r/lib/systemd/system/$unit" ||
      fail "the installed $unit differs from the package's"
  done

  # Seccomp kills and security-module denials reach the kernel log, which
  # the container cannot read: count the agent's entries around the boot.
  kernel_denials() { dmesg 2>/dev/null | grep -E 'type=1326|apparmor="DENIED"|avc: +denied' | grep -c quorvane || true; }
  local denials_before
  denials_before=$(kernel_denials)

  echo "test-units: booting the container" >&2
  local status=0
  timeout 420 "${nspawn[@]}" --console=pipe -b </dev/null >"$work/console.log" 2>&1 || status=$?
  local state=$r/var/lib/quorvane-units
  [ -f "$state/driver.log" ] && cat "$state/driver.log"
  if [ ! -f "$state/verdict" ]; then
    echo "test-units: the container left no verdict (systemd-nspawn exit status $status); its console:" >&2
    tail -n 60 "$work/console.log" >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || fail "systemd-nspawn exited with status $status"
  local verdict
  verdict=$(head -n 1 "$state/verdict")
  if [ "$verdict" != pass ]; then
    echo "test-units: the journal of the units in the container:" >&2
    journalctl -D "$r/var/log/journal" --no-pager -n 80 -u 'quorvane-*' -u units-app >&2 || true
    fail "$verdict"
  fi
  local denials_after
  denials_after=$(kernel_denials)
  [ "$denials_after" = "$denials_before" ] || fail "the kernel log shows a seccomp or security-module denial for quorvane"
  echo "test-units: both units passed under systemd"
}

if [ "${1:-}" = --in-namespace ]; then
  shift
  in_namespace "$@"
  exit 0
fi

[ $# -eq 2 ] || { echo "usage: packaging/test-units.sh PACKAGE.deb DEVPLANE" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "needs root (a container and a network namespace)"
for tool in systemd-nspawn mmdebstrap unshare ip dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool is not installed; run scripts/setup.sh units"
done
deb=$(readlink -f "$1")
devplane=$(readlink -f "$2")
[ -f "$deb" ] || fail "no package at $1"
[ -x "$devplane" ] || fail "no stand-in at $2"
# Working copies a killed run left behind.
find "$cache" -maxdepth 1 -name 'run.*' -mmin +60 -exec rm -rf {} + 2>/dev/null || true
root=$(cached_root "$deb")
exec unshare -n bash "$here/test-units.sh" --in-namespace "$deb" "$devplane" "$root"
