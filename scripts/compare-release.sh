#!/usr/bin/env bash
# Compares a released file with one rebuilt from the release's source: the same bytes, apart from
# what signing adds or changes.
#
#   scripts/compare-release.sh RELEASED REBUILT
#
# Both are executables (or DLLs), or both MSI packages. A package cannot be rebuilt byte for byte
# (wixl writes times and a new product code), so the files inside two packages are compared, by
# name. Of an executable, the Authenticode signature is removed, the PE checksum (which signing
# recomputes) is ignored, and so are the up to 7 zero bytes with which signing pads the file to a
# multiple of 8. Prints what differs; exits 0 when nothing does, 1 otherwise.
set -euo pipefail
released=$(realpath "$1")
rebuilt=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Little-endian unsigned number of WIDTH bytes at OFFSET of FILE.
number_at() {
  od -A n -t "u$3" -j "$2" -N "$3" "$1" | tr -d ' '
}

# unsigned_copy FILE COPY: FILE without its signature and with a zero PE checksum.
unsigned_copy() {
  if osslsigncode extract-signature -in "$1" -out "$2.signature" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$1" -out "$2" >/dev/null
  else
    cp "$1" "$2"
  fi
  # The checksum is at offset 64 of the optional header, which follows the 4-byte PE signature
  # and the 20-byte file header.
  printf '\0\0\0\0' | dd of="$2" bs=1 seek=$(($(number_at "$2" 60 4) + 88)) count=4 conv=notrunc status=none
}

# same_program A B: prints nothing and succeeds when A and B are the same program.
same_program() {
  local a="$work/a.exe" b="$work/b.exe"
  unsigned_copy "$1" "$a"
  unsigned_copy "$2" "$b"
  local size_a size_b
  size_a=$(stat -c %s "$a")
  size_b=$(stat -c %s "$b")
  local shorter=$((size_a < size_b ? size_a : size_b))
  local extra=$((size_a - size_b))
  extra=${extra#-}
  if ! cmp -s -n "$shorter" "$a" "$b"; then
    echo "$1 and $2 differ from byte $(cmp -n "$shorter" "$a" "$b" 2>&1 | sed -E "s/.* byte ([0-9]+).*/\1/") on"
    return 1
  fi
  if [ "$extra" -ge 8 ] || [ -n "$(tail -c "$extra" "$([ "$size_a" -gt "$size_b" ] && echo "$a" || echo "$b")" |
    tr -d '\0' | head -c 1)" ]; then
    echo "$1 and $2 differ in length: $size_a and $size_b bytes without signatures"
    return 1
  fi
}

is_package() {
  [ "$(head -c 8 "$1" | od -A n -t x1 | tr -d ' ')" = "d0cf11e0a1b11ae1" ]
}

if is_package "$released"; then released_kind=package; else released_kind=program; fi
if is_package "$rebuilt"; then rebuilt_kind=package; else rebuilt_kind=program; fi
if [ "$released_kind" != "$rebuilt_kind" ]; then
  echo "$released is a $released_kind, $rebuilt a $rebuilt_kind"
  exit 1
fi
if [ "$released_kind" = package ]; then
  mkdir "$work/released" "$work/rebuilt"
  (cd "$work/released" && msiextract "$released" >/dev/null)
  (cd "$work/rebuilt" && msiextract "$rebuilt" >/dev/null)
  names=$( (cd "$work/released" && find . -type f) | sort)
  if [ "$names" != "$( (cd "$work/rebuilt" && find . -type f) | sort)" ]; then
    echo "$released and $rebuilt hold different files"
    exit 1
  fi
  status=0
  while IFS= read -r name; do
    case "$name" in
      *.exe | *.dll) same_program "$work/released/$name" "$work/rebuilt/$name" || status=1 ;;
      *) cmp "$work/released/$name" "$work/rebuilt/$name" || status=1 ;;
    esac
  done <<<"$names"
  exit $status
fi
same_program "$released" "$rebuilt"
