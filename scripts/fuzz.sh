#!/usr/bin/env bash
# Builds the fuzzers natively (clang, libFuzzer, ASan, UBSan) and runs each one over its
# committed seeds and regression inputs, then on new inputs of its own.
#
#   scripts/fuzz.sh [SECONDS] [--runs N] [--no-regressions] [--no-seeds] [--source-dir DIR]
#                   [--build-dir DIR] [TARGET...]
#
# SECONDS (default 60) bounds each target's run in time; --runs N bounds it in executions
# instead (the test command's way). --no-regressions leaves out the inputs that once found a
# fault, and --no-seeds also the committed seeds, to see how long a fault takes to be found
# afresh. --source-dir builds the fuzzers from
# another copy of src/ (a copy with a fault put in on purpose). Prints one line per target,
# "TARGET: N runs, C crashes, F features", and last "N passed, M failed". A target passes with
# no crash, leak, timeout, out-of-memory or sanitizer report.
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
fuzz_dir="$repo/tests/fuzz"
all_targets=(request frame reply_checks document pe_header path_forms)

seconds=60
runs=""
regressions=1
seeds=1
source_dir="$repo/src"
build_dir="$repo/build/fuzz"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --no-regressions) regressions=0; shift ;;
    --no-seeds) seeds=0; regressions=0; shift ;;
    --source-dir) source_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    [0-9]*) seconds="$1"; shift ;;
    -*) echo "unknown option: $1" >&2; exit 64 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

mkdir -p "$build_dir"
build_log="$build_dir/build.log"
if ! { CXX=clang++ cmake -S "$fuzz_dir" -B "$build_dir" -DTG_SOURCE_DIR="$source_dir" \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_log" 2>&1 &&
       cmake --build "$build_dir" -j2 --target "${targets[@]/#/fuzz_}" >>"$build_log" 2>&1; }; then
  tail -n 40 "$build_log" >&2
  echo "fuzz: the fuzzers did not build" >&2
  echo "0 passed, ${#targets[@]} failed"
  exit 1
fi

dictionary_of() {
  case "$1" in
    pe_header) echo "$fuzz_dir/pe.dict" ;;
    path_forms) echo "$fuzz_dir/paths.dict" ;;
    *) echo "$fuzz_dir/json.dict" ;;
  esac
}

passed=0
failed=0
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz_$target"
  work="$build_dir/corpus/$target"          # what this machine's runs found; never committed
  artifacts="$build_dir/artifacts/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  rm -f "$artifacts"/*
  corpora=("$work")
  [ "$seeds" -eq 1 ] && corpora+=("$fuzz_dir/corpus/$target")
  if [ "$regressions" -eq 1 ] && [ -d "$fuzz_dir/regressions/$target" ]; then
    corpora+=("$fuzz_dir/regressions/$target")
  fi
  bound=(-max_total_time="$seconds")
  [ -n "$runs" ] && bound=(-runs="$runs")
  started=$(date +%s.%N)
  # One process, one core: the machine is shared. Inputs up to 8 KiB reach every form here.
  "$binary" "${bound[@]}" -dict="$(dictionary_of "$target")" -max_len=8192 -use_value_profile=1 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${corpora[@]}" >"$log" 2>&1
  rc=$?
  awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "fuzz.sh: elapsed %.1f s\n", to - from }' >>"$log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | sed 's/ft: //')
  crashes=$(find "$artifacts" -type f | wc -l)
  reports=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|contract violated' "$log")
  if [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ] && [ "$reports" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    # A failure that left no input behind (a startup problem) still counts as one.
    [ "$crashes" -eq 0 ] && crashes=1
    grep -E 'ERROR:|runtime error:|contract violated|Test unit written|SUMMARY' "$log" | head -n 8 | sed "s/^/$target: /" >&2
  fi
  echo "$target: ${executions:-0} runs, $crashes crashes, ${features:-0} features"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
