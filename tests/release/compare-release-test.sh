#!/usr/bin/env bash
# The release comparison on a signed package and the unsigned build of the same sources: what
# signing adds passes, any other difference is found.
#
#   compare-release-test.sh COMPARE SIGNED_PACKAGE UNSIGNED_PACKAGE BUILT_PROGRAM OTHER_PROGRAM
set -uo pipefail
compare="$1"
signed_package="$2"
unsigned_package="$3"
built="$4"
other="$5"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && msiextract "$signed_package" >/dev/null)
signed=$(find "$work" -name Tallowgate.exe -print -quit)
cp "$signed" "$work/altered.exe"
size=$(stat -c %s "$signed")
printf '\1' | dd of="$work/altered.exe" bs=1 seek=$((size / 2)) count=1 conv=notrunc status=none
cp "$built" "$work/padded.exe"
head -c 8 /dev/zero >>"$work/padded.exe"

# expect same|different NAME RELEASED REBUILT
expect() {
  local outcome=different
  "$compare" "$3" "$4" >"$work/output" 2>&1 && outcome=same
  if [ "$outcome" = "$1" ]; then
    echo "ok: $2"
  else
    echo "FAILED: $2: $outcome, expected $1"
    sed 's/^/  /' "$work/output"
    failures=$((failures + 1))
  fi
}

expect same "signed program and its build" "$signed" "$built"
expect same "signed package and an unsigned one of the same build" "$signed_package" "$unsigned_package"
expect different "signed program changed in one byte" "$work/altered.exe" "$built"
expect different "another program" "$other" "$built"
expect different "eight zero bytes more than signing pads with" "$work/padded.exe" "$built"
expect different "a program and a package" "$signed" "$signed_package"

[ "$failures" -eq 0 ]
