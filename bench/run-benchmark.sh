#!/usr/bin/env bash
# Measures health and collect round trips through the console client against the real service,
# next to baselines made of trivial programs, and prints medians and ratios; then the parts of a
# health round trip, timed one by one with the functions the client and the service call. Last
# it checks memory through health: 2000 health requests, every one answered ok, and the
# service's private bytes grow by at most 2 MB from request 500 to request 2000 (exit 2
# otherwise).
#
#   bench/run-benchmark.sh [ITERATIONS] [BUILD_DIRECTORY]
#
# ITERATIONS defaults to 50; BUILD_DIRECTORY to build/ of the repository (configured with the
# default preset). The run uses a Wine prefix of its own, BUILD_DIRECTORY/bench-prefix, installs
# the service there with the development vendor library beside it, and removes the service and
# stops the prefix's wineserver at the end whatever happened.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
iterations=50
build="$root/build"
for argument in "$@"; do
  if [[ "$argument" =~ ^[0-9]+$ ]]; then
    iterations="$argument"
  else
    build="$(realpath -m "$argument")"
  fi
done

mkdir -p "$build"
build_log="$build/bench-build.log"
if ! { cmake --preset default -S "$root" -B "$build" &&
       cmake --build "$build" -j2 --target Tallowgate development_vendor_library \
         bench_driver bench_health_memory bench_health_parts bench_pipe_server bench_pipe_client bench_child; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "build failed; the whole log is in $build_log" >&2
  exit 1
fi

export WINEPREFIX="$build/bench-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
service=OrlennTallowgate
install_directory="$WINEPREFIX/drive_c/Program Files/Tallowgate"
baseline_directory="$WINEPREFIX/drive_c/tallowgate-bench"

remove_service() {
  wine net stop "$service" >/dev/null 2>&1 || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  rm -rf "$install_directory" "$baseline_directory"
}

cleanup() {
  remove_service
  "$root/tests/harness/wine-prefix.sh" stop "$WINEPREFIX" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/tests/harness/wine-prefix.sh" start "$WINEPREFIX" >/dev/null
remove_service  # left over from a run that was cut short

mkdir -p "$install_directory" "$baseline_directory"
cp "$build/bin/Tallowgate.exe" "$install_directory/"
cp "$build/development_vendor_library/WinDataCollect.dll" "$install_directory/"
cp "$build/bench/bench_driver.exe" "$build/bench/bench_health_memory.exe" \
  "$build/bench/bench_health_parts.exe" "$build/bench/bench_pipe_server.exe" "$build/bench/bench_pipe_client.exe" \
  "$build/bench/bench_child.exe" "$baseline_directory/"

if ! created="$(wine sc create "$service" binPath= '"C:\Program Files\Tallowgate\Tallowgate.exe" --service' 2>&1)"; then
  echo "sc create failed: $created" >&2
  exit 1
fi
wine net start "$service" >/dev/null 2>&1 || true  # judged by the state below
"$root/tests/harness/wine-prefix.sh" wait-running "$WINEPREFIX" "$service" || exit 1

# Figures from a busy machine spread widely; say how busy it was.
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
status=0
timeout 1800 wine 'C:\tallowgate-bench\bench_driver.exe' "$iterations" \
  'C:\Program Files\Tallowgate\Tallowgate.exe' 'C:\tallowgate-bench' </dev/null | tr -d '\r' || status=$?
echo
timeout 600 wine 'C:\tallowgate-bench\bench_health_parts.exe' "$iterations" \
  'C:\Program Files\Tallowgate\WinDataCollect.dll' </dev/null | tr -d '\r' || status=$?
echo
memory_status=0
timeout 1800 wine 'C:\tallowgate-bench\bench_health_memory.exe' 2000 500 \
  'C:\Program Files\Tallowgate\Tallowgate.exe' </dev/null | tr -d '\r' || memory_status=$?
[ "$status" -ne 0 ] || status=$memory_status
exit "$status"
