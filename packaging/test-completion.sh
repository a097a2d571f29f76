#!/usr/bin/env bash
# Checks the bash completion against the built program: the command words
# are those of the usage line, each command's options those its -h listing
# shows, and values complete as files, folders or not at all.
# Usage: test-completion.sh PATH-TO-quorvane
set -uo pipefail
bin=$1
# The program; under user-mode emulation (the cross build's tests set
# QUORVANE_TEST_EMULATOR) started through the emulator.
program() { ${QUORVANE_TEST_EMULATOR:+"$QUORVANE_TEST_EMULATOR"} "$bin" "$@"; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=quorvane.bash
source "$here/quorvane.bash"

failures=0
check() { # check DESCRIPTION EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: expected [$2], got [$3]" >&2
    failures=$((failures + 1))
  fi
}
complete_words() { # the completions for the words given, the last one being completed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _quorvane
  ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

usage=$(program 2>&1)
commands=$(sed -e 's/^usage: quorvane //' -e 's/ (use.*//' <<<"$usage" | tr -d '|' | tr -s ' ' '\n' | sort | tr '\n' ' ')
[[ -n $commands ]] || check "usage line" "a list of commands" "$usage"
check "command words" "$commands" "$(complete_words quorvane '')"

for cmd in enroll config mesh tunnel files-serve; do
  listed=$(program "$cmd" -h 2>&1 | sed -n 's/^  \(-[a-z-]*\) .*/\1/p' | sort | tr '\n' ' ')
  [[ -n $listed ]] || check "$cmd -h" "an option listing" "nothing"
  check "$cmd options" "$listed" "$(complete_words quorvane "$cmd" -)"
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/share" && touch "$dir/state.json"
check "-root completes folders only" "$dir/share " "$(complete_words quorvane files-serve -root "$dir/s")"
check "-state completes files" "$dir/share $dir/state.json " "$(complete_words quorvane tunnel -state "$dir/s")"
check "-state=value split by bash" "-id -local -state " "$(complete_words quorvane tunnel -state = "$dir/x" -)"
check "-id takes a free value" "" "$(complete_words quorvane tunnel -id -)"
check "options end at a plain word" "" "$(complete_words quorvane config word -)"
check "status takes no options" "" "$(complete_words quorvane status -)"

if ((failures > 0)); then
  echo "$failures completion check(s) failed" >&2
  exit 1
fi
echo "bash completion: all checks passed"
