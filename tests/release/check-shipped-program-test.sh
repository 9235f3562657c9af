#!/usr/bin/env bash
# The shipped-program check against builds of one probe program that each leave one measure out:
# every build must draw exactly its own faults, and the build made like the shipped program none.
#
#   check-shipped-program-test.sh CHECK PROBE_DIRECTORY
set -uo pipefail
check="$1"
directory="$2"
failures=0

# expect BUILD [FAULT...]: the faults the check must report for BUILD.exe, one per line.
expect() {
  local build="$1"
  shift
  local program="$directory/$build.exe"
  local actual expected
  # Counts and section lists vary with the toolchain; the kind of fault does not.
  actual=$("$check" "$program" "$program.debug" | grep "^$program: " | sed "s|^$program: ||" | grep -v "^hardened" |
    sed -E "s/table of [0-9]+ symbols/table of N symbols/; s/(debug sections:).*/\\1 .../" | sort)
  expected=$(printf '%s\n' "$@" | grep -v '^$' | sort)
  if [ "$actual" = "$expected" ]; then
    echo "ok: $build"
  else
    echo "FAILED: $build"
    echo "  expected: ${expected:-<no fault>}"
    echo "  reported: ${actual:-<no fault>}"
    failures=$((failures + 1))
  fi
}

expect probe_shipped
# As the program was shipped before it was stripped: the linker's output as it is.
expect probe_unstripped "has a COFF symbol table of N symbols" "has debug sections: ..." "has no GNU debuglink" "no symbol copy at $directory/probe_unstripped.exe.debug"
# Without ASLR the linker drops the 64-bit entropy flag as well.
expect probe_without_aslr "DYNAMIC_BASE is not set" "HIGH_ENTROPY_VA is not set"
expect probe_without_stack_protector "the symbol copy has no __stack_chk_fail: built without the stack protector" \
  "the symbol copy has no __stack_chk_guard: built without the stack protector"

[ "$failures" -eq 0 ]
