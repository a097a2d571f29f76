#!/usr/bin/env bash
# Checks a built quorvane package: exactly the expected files with root
# ownership and the usual modes, no test tools, a stripped and hardened
# binary for the package's architecture whose version banner matches the
# package version, the control fields, the maintainer scripts, the
# changelog's version, and (where the tools are installed) the manual page,
# the units' sandbox ratings and lintian.
# Usage: check-deb.sh PATH-TO-DEB [ARCH]
# ARCH is the Debian architecture the package is for, this machine's by
# default. A package for another architecture runs its binary under
# qemu-user-static (qemu-aarch64-static for arm64).
set -euo pipefail
deb=$1
arch=${2:-$(dpkg --print-architecture)}
fail() {
  echo "check-deb: $*" >&2
  exit 1
}
# readelf's name of each architecture's machine, checked on the binary.
case $arch in
  amd64) machine="Advanced Micro Devices X86-64" ;;
  arm64) machine=AArch64 ;;
  *) fail "architecture $arch is not one this check knows (amd64, arm64)" ;;
esac
run=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  emulator=qemu-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)-static
  command -v "$emulator" >/dev/null || fail "$emulator is needed to run the $arch binary; install qemu-user-static"
  run=("$emulator")
fi
field() { dpkg-deb -f "$deb" "$1"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -e "$deb" "$tmp/control"

# Exactly these files, owned by root, with Debian's modes.
expected="-rw-r--r-- root/root ./lib/systemd/system/quorvane-files-serve.service
-rw-r--r-- root/root ./lib/systemd/system/quorvane-tunnel@.service
-rwxr-xr-x root/root ./usr/bin/quorvane
-rw-r--r-- root/root ./usr/share/bash-completion/completions/quorvane
-rw-r--r-- root/root ./usr/share/doc/quorvane/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorvane/copyright
-rw-r--r-- root/root ./usr/share/doc/quorvane/examples/files-serve.env
-rw-r--r-- root/root ./usr/share/doc/quorvane/examples/tunnel-web.env
-rw-r--r-- root/root ./usr/share/man/man1/quorvane.1.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
[[ $actual == "$expected" ]] || fail "unexpected contents:
$actual"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/' | grep -qv ' root/root '; then
  fail "a folder is not owned by root"
fi

# Control fields.
version=$(field Version)
[[ $(field Package) == quorvane ]] || fail "Package is not quorvane"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is $(field Architecture), not $arch"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Recommends) == wireguard-tools ]] || fail "Recommends is '$(field Recommends)'"
depends=$(field Depends)
for dep in adduser libc6 libcurl4 libssl3 libsystemd0; do
  [[ ",$depends" =~ ,\ ?$dep[\ ,\(]|,\ ?$dep$ ]] || fail "Depends lacks $dep: $depends"
done

# The binary: for the architecture; the banner names the package version;
# stripped; hardened.
bin=$tmp/root/usr/bin/quorvane
readelf -h --wide "$bin" | grep -Eq "Machine: +$machine\$" || fail "the binary is not built for $arch ($machine)"
banner=$("${run[@]}" "$bin" version)
[[ $banner == "Quorvane $version experimental "* ]] || fail "banner '$banner' does not name version $version"
sections=$(readelf -S --wide "$bin")
if grep -Eq '\.symtab|\.debug_' <<<"$sections"; then fail "the binary is not stripped"; fi
readelf -l --wide "$bin" | grep -q GNU_RELRO || fail "the binary has no RELRO segment"
readelf -d --wide "$bin" | grep -Eq 'BIND_NOW|FLAGS.*NOW' || fail "the binary is not linked with -z now"
readelf -h --wide "$bin" | grep -q 'DYN (' || fail "the binary is not position-independent"
readelf --dyn-syms --wide "$bin" | grep -q ' __stack_chk_fail' || fail "the binary is not built with the stack protector"
if readelf -l --wide "$bin" | grep GNU_STACK | grep -q RWE; then fail "the binary has an executable stack"; fi

# Maintainer scripts, executable.
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done

# The changelog's newest entry is this version.
head=$(gzip -dc "$tmp/root/usr/share/doc/quorvane/changelog.gz" | head -n 1)
[[ $head == "quorvane ($version) "* ]] || fail "changelog starts with '$head', not version $version"

# The manual page: valid gzip, and clean for mandoc when it is installed.
gzip -t "$tmp/root/usr/share/man/man1/quorvane.1.gz" || fail "the manual page is not valid gzip"
if command -v mandoc >/dev/null; then
  gzip -dc "$tmp/root/usr/share/man/man1/quorvane.1.gz" >"$tmp/quorvane.1"
  mandoc -T lint -W warning "$tmp/quorvane.1" || fail "mandoc reports problems in the manual page"
  # Every option's help text appears in the manual page as the program shows it.
  page=$(mandoc -T ascii "$tmp/quorvane.1" | col -bx | tr -s ' \n' '  ')
  for cmd in enroll mesh tunnel files-serve; do
    while IFS= read -r help; do
      [[ $page == *"$help"* ]] || fail "the manual page lacks the help text '$help' of $cmd"
    done < <("${run[@]}" "$bin" "$cmd" -h 2>&1 | sed -n 's/^    \t\(.*\)/\1/p' | sed 's/ (default .*//')
  done
else
  echo "check-deb: mandoc not installed; manual page lint skipped" >&2
fi

# The units: each rated at most 2.0 by systemd's own sandbox assessment.
if command -v systemd-analyze >/dev/null; then
  for unit in "$tmp"/root/lib/systemd/system/*.service; do
    rating=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    [[ -n $rating ]] || fail "no exposure rating for $(basename "$unit")"
    awk -v r="$rating" 'BEGIN { exit !(r <= 2.0) }' || fail "$(basename "$unit") is rated $rating, above 2.0"
    echo "check-deb: $(basename "$unit") exposure $rating"
  done
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" || fail "lintian reports errors or warnings"
else
  echo "check-deb: lintian not installed; skipped" >&2
fi
echo "check-deb: $(basename "$deb") is fine"
