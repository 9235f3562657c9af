#!/usr/bin/env bash
# Shows that the fuzzers find real faults: each patch under tests/fuzz/planted/ puts one fault
# into a copy of src/, and the fuzzer named before "--" in its file name must then fail within
# the test command's bounded run, without the help of the regression inputs.
#
#   scripts/fuzz-planted-faults.sh [--runs N] [--no-seeds] [PATCH-NAME...]
#
# --no-seeds starts each fuzzer from nothing, to show what coverage guidance finds alone.
#
# Prints one line per fault, "FAULT: found after N runs in S s" or "FAULT: not found", and
# last "N passed, M failed" (a fault found is a pass).
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
runs=100000
names=()
start_from=(--no-regressions)
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --no-seeds) start_from=(--no-seeds); shift ;;
    *) names+=("$1"); shift ;;
  esac
done
if [ ${#names[@]} -eq 0 ]; then
  for patch in "$repo"/tests/fuzz/planted/*.patch; do names+=("$(basename "$patch" .patch)"); done
fi

passed=0
failed=0
for name in "${names[@]}"; do
  target="${name%%--*}"
  work="$repo/build/fuzz-planted/$name"
  rm -rf "$work/src" "$work/build/corpus" "$work/build/artifacts"
  mkdir -p "$work"
  cp -r "$repo/src" "$work/src"
  if ! patch -s -d "$work" -p1 <"$repo/tests/fuzz/planted/$name.patch"; then
    echo "$name: the patch does not apply"
    failed=$((failed + 1))
    continue
  fi
  "$repo/scripts/fuzz.sh" --runs "$runs" "${start_from[@]}" --source-dir "$work/src" --build-dir "$work/build" \
    "$target" >"$work/summary.txt" 2>&1
  log="$work/build/logs/$target.log"
  if grep -q '^0 passed, 1 failed' "$work/summary.txt"; then
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    elapsed=$(sed -n 's/^fuzz.sh: elapsed //p' "$log")
    reason=$(grep -m1 -oE 'contract violated: .*|ERROR: [A-Za-z]+: [a-z-]+|runtime error: .*|out-of-memory.*' "$log")
    echo "$name: found after ${executions:-?} runs in ${elapsed:-?} ($reason)"
    passed=$((passed + 1))
  else
    echo "$name: not found"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
