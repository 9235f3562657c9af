#!/usr/bin/env bash
# The build's signing step with the test authority's signer: it signs when given the right
# password, and otherwise fails, says why, and leaves no unsigned file behind.
#
#   sign-authenticode-test.sh SIGN_SCRIPT PKCS12 PASSWORD_FILE AUTHORITY_PEM PROGRAM
set -uo pipefail
sign_script="$1"
pkcs12="$2"
password=$(cat "$3")
authority="$4"
program="$5"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$authority" "$work/not-a-pkcs12.pem"

# sign PASSWORD PKCS12: the signing step on a copy of the program, the password exported to it
# (never on a command line), or none when PASSWORD is "-".
sign() {
  cp "$program" "$work/target.exe"
  (
    unset TALLOWGATE_SIGNING_PASSWORD
    [ "$1" = "-" ] || export TALLOWGATE_SIGNING_PASSWORD="$1"
    "$sign_script" "$2" Tallowgate "$work/target.exe"
  )
}

# expect_refusal NAME MESSAGE PASSWORD PKCS12: signing fails with MESSAGE and removes the target.
expect_refusal() {
  local output status=0
  output=$(sign "$3" "$4" 2>&1) || status=$?
  if [ "$status" -ne 0 ] && grep -qF -- "$2" <<<"$output" && [ ! -e "$work/target.exe" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: exit $status, target $([ -e "$work/target.exe" ] && echo kept || echo removed), said: $output"
    failures=$((failures + 1))
  fi
}

expect_refusal "missing certificate file" "the signing certificate file $work/missing.p12 does not exist" \
  "$password" "$work/missing.p12"
expect_refusal "password not in the environment" "TALLOWGATE_SIGNING_PASSWORD is not set" - "$pkcs12"
expect_refusal "wrong password" "wrong password for the signing certificate file $pkcs12" "not-$password" "$pkcs12"
expect_refusal "not a PKCS#12 file" "is not a readable PKCS#12 file" "$password" "$work/not-a-pkcs12.pem"

if sign "$password" "$pkcs12" &&
  osslsigncode verify -CAfile "$authority" -in "$work/target.exe" >/dev/null 2>&1; then
  echo "ok: signed with the password from the environment"
else
  echo "FAILED: signing with the right password"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
