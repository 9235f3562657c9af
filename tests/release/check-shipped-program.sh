#!/usr/bin/env bash
# Reads a shipped executable and its symbol copy and says what is wrong with them:
#
#   check-shipped-program.sh PROGRAM SYMBOL_COPY
#
# The program must be marked for ASLR with 64-bit entropy and for DEP, carry no link time, no
# .debug_* section and no COFF symbol table, and name SYMBOL_COPY in its GNU debuglink; the
# symbol copy must show the stack protector. Prints one line per fault; exits 1 when there is any.
set -euo pipefail
program="$1"
symbols="$2"
objdump=x86_64-w64-mingw32-objdump
objcopy=x86_64-w64-mingw32-objcopy
faults=0
fault() {
  echo "$program: $*"
  faults=$((faults + 1))
}

# Little-endian unsigned number of WIDTH bytes at OFFSET of the file.
number_at() {
  od -A n -t "u$2" -j "$1" -N "$2" "$program" | tr -d ' '
}

headers=$("$objdump" -p "$program")
for flag in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
  grep -qx "[[:space:]]*$flag" <<<"$headers" || fault "$flag is not set"
done

# COFF file header: after the PE signature at e_lfanew come Machine (2), NumberOfSections (2),
# TimeDateStamp (4), PointerToSymbolTable (4) and NumberOfSymbols (4). The pointer may stay set
# in a stripped file: it also locates the string table that holds the long name .gnu_debuglink.
coff=$(($(number_at 60 4) + 4))
[ "$(number_at $((coff + 4)) 4)" -eq 0 ] || fault "the PE header carries a time stamp"
symbol_count=$(number_at $((coff + 12)) 4)
[ "$symbol_count" -eq 0 ] || fault "has a COFF symbol table of $symbol_count symbols"

sections=$("$objdump" -h "$program" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
debug_sections=$(grep '^\.debug_' <<<"$sections" | tr '\n' ' ' || true)
[ -z "$debug_sections" ] || fault "has debug sections: $debug_sections"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if grep -qx '\.gnu_debuglink' <<<"$sections"; then
  "$objcopy" --dump-section ".gnu_debuglink=$work/link" "$program" "$work/copy"
  link_name=$(tr '\0' '\n' <"$work/link" | head -n 1)
  [ "$link_name" = "$(basename "$symbols")" ] || fault "its debuglink names '$link_name', not $(basename "$symbols")"
else
  fault "has no GNU debuglink"
fi

if [ ! -f "$symbols" ]; then
  fault "no symbol copy at $symbols"
else
  symbol_table=$("$objdump" -t "$symbols")
  for symbol in __stack_chk_fail __stack_chk_guard; do
    grep -q " $symbol\$" <<<"$symbol_table" || fault "the symbol copy has no $symbol: built without the stack protector"
  done
fi

[ "$faults" -eq 0 ] || exit 1
echo "$program: hardened and stripped; symbols in $(basename "$symbols")"
