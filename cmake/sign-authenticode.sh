#!/usr/bin/env bash
# Signs one PE file or MSI package in place with an Authenticode signature (SHA-256).
#
#   sign-authenticode.sh [--timestamp-url URL] [--password-file FILE] PKCS12 DESCRIPTION TARGET
#
# The PKCS#12 file's password comes from the environment variable TALLOWGATE_SIGNING_PASSWORD
# (or, for throwaway test certificates, from a file), and reaches openssl and osslsigncode on
# their standard input only: never on a command line, where other users and build logs see it.
# Without a time-stamp server the signature carries no time stamp. On any failure TARGET is deleted, so that an
# unsigned file never stands as the build's output and the next build tries again.
set -euo pipefail

password_file=""
timestamp_url=""
while [ $# -gt 3 ]; do
  case "$1" in
    --password-file) password_file="$2" ;;
    --timestamp-url) timestamp_url="$2" ;;
    *) break ;;
  esac
  shift 2
done
if [ $# -ne 3 ]; then
  echo "usage: $0 [--timestamp-url URL] [--password-file FILE] PKCS12 DESCRIPTION TARGET" >&2
  exit 64
fi
pkcs12="$1"
description="$2"
target="$3"

fail() {
  echo "signing $target: $*" >&2
  rm -f "$target" "$target.signing"
  exit 1
}

[ -f "$pkcs12" ] || fail "the signing certificate file $pkcs12 does not exist (TALLOWGATE_SIGNING_PKCS12)"
if [ -n "$password_file" ]; then
  password=$(cat "$password_file")
elif [ -n "${TALLOWGATE_SIGNING_PASSWORD+set}" ]; then
  password="$TALLOWGATE_SIGNING_PASSWORD"
else
  fail "TALLOWGATE_SIGNING_PASSWORD is not set in the build's environment: it must hold the password of $pkcs12"
fi

# A wrong password and a file that is no PKCS#12 at all are told apart before signing, since
# osslsigncode reports both alike.
if ! check=$(printf '%s\n' "$password" | openssl pkcs12 -in "$pkcs12" -passin stdin -noout 2>&1); then
  if grep -qi "mac verify\|invalid password" <<<"$check"; then
    fail "wrong password for the signing certificate file $pkcs12 (TALLOWGATE_SIGNING_PASSWORD)"
  fi
  fail "$pkcs12 is not a readable PKCS#12 file: $(head -n 1 <<<"$check")"
fi

# "-readpass -" reads standard input from osslsigncode 2.8 on; Debian 12's own 2.5 takes only a
# file name there, and reads standard input as /dev/stdin.
password_source=/dev/stdin
if osslsigncode --help 2>&1 | grep -q 'use "-" with readpass'; then
  password_source=-
fi
options=(-pkcs12 "$pkcs12" -readpass "$password_source" -h sha256 -n "$description")
if [ -n "$timestamp_url" ]; then
  options+=(-ts "$timestamp_url")
fi
rm -f "$target.signing"
if ! output=$(printf '%s\n' "$password" | osslsigncode sign "${options[@]}" -in "$target" -out "$target.signing" 2>&1); then
  fail "osslsigncode failed: $output"
fi
mv -f "$target.signing" "$target"
