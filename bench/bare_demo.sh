#!/usr/bin/env bash
# Times a newcomer's first `make demo` on a bare Debian 12: a minimal root
# (mmdebstrap's minbase plus git and make, what a user needs to clone and
# start) from the Debian archive this machine's apt uses, a fresh clone of
# the repository in it, and `make demo` run there as root with the compiler
# cache off. Each run starts from the same saved root, so the installs are
# part of every measurement.
#
#   sudo bash bench/bare_demo.sh [REPO [COMMIT]]
#
# REPO defaults to the checkout holding this script, COMMIT to its HEAD.
# Settings (environment):
#   BARE_ROOT  the root the run uses, rebuilt from the saved copy each run
#              (default /var/tmp/quorvane-bare)
#   BARE_TAR   the saved bare root, built once (default $BARE_ROOT.tar)
#   BARE_LOG   the run's log (default $BARE_ROOT-DATE.log)
#   LOAD_MAX   the 1-minute load average to wait for before the run (0.5)
#   LOAD_WAIT  seconds to wait for it at most, then run anyway (1800)
#
# The log holds every output line with its second since the start,
# `/usr/bin/time -v` of the whole run, each Makefile step's wall, user and
# system seconds, what apt installed, `uptime` before and after, and the
# build's .ninja_log. The run shares the host's network (the demo uses
# loopback only); service starts by package scripts are refused inside the
# root, as in any chroot, so that nothing outlives the run. The mounts are
# undone and any process left in the root is ended on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=${BARE_ROOT:-/var/tmp/quorvane-bare}
tar=${BARE_TAR:-$root.tar}
log=${BARE_LOG:-$root-$(date -u +%Y%m%dT%H%M%SZ).log}
load_max=${LOAD_MAX:-0.5}
load_wait=${LOAD_WAIT:-1800}
suite=bookworm
# What a user has installed by hand before the README's first command.
user_packages=git,make

fail() {
  echo "bare_demo: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (mmdebstrap, chroot and mounts)"
for tool in mmdebstrap chroot git tar timeout /usr/bin/time; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
repo=$(cd "${1:-$here/..}" && git rev-parse --show-toplevel) || fail "no git checkout at ${1:-$here/..}"
commit=$(git -C "$repo" rev-parse --verify "${2:-HEAD}^{commit}") || fail "no commit ${2:-HEAD} in $repo"

# The saved bare root, built once from this machine's apt sources and the
# apt settings that reaching them needs (an archive snapshot's expired
# Valid-Until, a proxy).
if [ ! -f "$tar" ]; then
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  [ ${#sources[@]} -gt 0 ] || fail "this machine's apt has no sources"
  aptopts=()
  while IFS= read -r line; do
    aptopts+=(--aptopt="$line")
  done < <(apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' || true)
  tmp=$(mktemp -d "${root}.build.XXXXXX")
  echo "bare_demo: building the bare $suite root once into $tar" >&2
  if ! timeout 900 mmdebstrap --quiet --variant=minbase --include="$user_packages" "${aptopts[@]}" \
      "$suite" "$tmp" "${sources[@]}" >&2; then
    rm -rf "$tmp"
    fail "mmdebstrap could not build the bare root"
  fi
  tar --numeric-owner -C "$tmp" -cf "$tar.tmp" . && mv "$tar.tmp" "$tar"
  rm -rf "$tmp"
fi

mounted=()
cleanup() {
  local pid link i
  # Processes whose root is the bare root (a step killed half-way).
  for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] || continue
    pid=${link#/proc/}
    pid=${pid%/root}
    kill -9 "$pid" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mount_in() {
  mount "$@"
  mounted+=("${!#}")
}

if mount | grep -q " $root/"; then
  fail "something is still mounted under $root; unmount it first"
fi
rm -rf "$root"
mkdir -p "$root"
tar --numeric-owner -C "$root" -xf "$tar"
# Package scripts may not start services in the root (nginx on port 80).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
# make's shell for the run: each recipe line runs with /bin/sh and its wall,
# user and system seconds go to /root/steps.log.
cat >"$root/usr/local/bin/step-timer" <<'TIMER'
#!/bin/bash
TIMEFORMAT="%R %U %S"
start=$EPOCHREALTIME
{ time /bin/sh "$@" 2>&3 3>&-; } 3>&2 2>/root/step.time
status=$?
printf '%s %s\t%s\n' "$start" "$(cat /root/step.time)" "${*: -1}" >>/root/steps.log
exit $status
TIMER
chmod 0755 "$root/usr/local/bin/step-timer"
git clone -q "$repo" "$root/root/quorvane"
git -C "$root/root/quorvane" checkout -q "$commit"

installed_kb() { chroot "$root" dpkg-query -W -f '${Installed-Size}\n' | awk '{ s += $1 } END { print s }'; }
bare_kb=$(installed_kb)

mount_in -t proc proc "$root/proc"
mount_in -t sysfs sysfs "$root/sys"
mount_in --bind /dev "$root/dev"
mount_in --bind /dev/pts "$root/dev/pts"
mount_in -t tmpfs tmpfs "$root/run"

load() { cut -d' ' -f1 /proc/loadavg; }
waited=0
while [ "$waited" -lt "$load_wait" ] && awk -v l="$(load)" -v m="$load_max" 'BEGIN { exit !(l >= m) }'; do
  sleep 30
  waited=$((waited + 30))
done

{
  echo "bare_demo: $repo at $commit, $(nproc) cores, waited ${waited}s for the load"
  echo "uptime before: $(uptime)"
} | tee "$log"
t0=${EPOCHREALTIME/./}
stamp() {
  local line now
  while IFS= read -r line; do
    now=${EPOCHREALTIME/./}
    printf '%8.2f %s\n' "$(((now - t0) / 10000))e-2" "$line"
  done
}
status=0
/usr/bin/time -v -o "$log.time" timeout -k 10 1800 \
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CCACHE_DISABLE=1 \
  bash -c 'cd /root/quorvane && make demo SHELL=/usr/local/bin/step-timer' 2>&1 | stamp | tee -a "$log" ||
  status=$?
{
  echo "uptime after: $(uptime)"
  echo "exit status: $status"
  echo "---- /usr/bin/time -v (the whole make demo)"
  cat "$log.time"
  echo "---- Makefile steps: start (s since the epoch), wall, user, system seconds, line"
  cat "$root/root/steps.log"
  echo "---- apt"
  grep -E '^(Start-Date|Commandline|End-Date)' "$root/var/log/apt/history.log" || true
  echo "installed packages: $(sed -n 's/^Install: //p' "$root/var/log/apt/history.log" | tr ',' '\n' | grep -c ':amd64\|:all')"
  echo "downloaded: $(find "$root/var/cache/apt/archives" -name '*.deb' -printf '%s\n' | awk '{ s += $1 } END { printf "%.1f MB", s / 1e6 }')"
  echo "installed size: $((($(installed_kb) - bare_kb) * 1024 / 1000000)) MB more than the bare root"
  echo "---- .ninja_log"
  cat "$root/root/quorvane/build/.ninja_log" 2>/dev/null || echo "no .ninja_log"
} >>"$log"
rm -f "$log.time"
echo "bare_demo: log in $log" >&2
exit "$status"
