#!/usr/bin/env bash
# A signed package as a user receives it: the package and the program taken out of it verify
# against the authority, and that program is the built one with a signature added.
#
#   check-signed-package.sh PACKAGE BUILT_PROGRAM AUTHORITY_PEM COMPARE_SCRIPT
set -uo pipefail
package="$1"
built="$2"
authority="$3"
compare="$4"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify WHAT FILE: an Authenticode signature of FILE that chains to the authority.
verify() {
  if output=$(osslsigncode verify -CAfile "$authority" -in "$2" 2>&1); then
    echo "ok: $1 signature verifies"
  else
    echo "FAILED: $1 signature does not verify: $(tail -n 3 <<<"$output")"
    failures=$((failures + 1))
  fi
}

verify package "$package"
(cd "$work" && msiextract "$package" >/dev/null)
program=$(find "$work" -name Tallowgate.exe -print -quit)
if [ -z "$program" ]; then
  echo "FAILED: no Tallowgate.exe in $package"
  exit 1
fi
verify program "$program"
if "$compare" "$program" "$built"; then
  echo "ok: the packaged program is the built one"
else
  echo "FAILED: the packaged program differs from $built beyond its signature"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
