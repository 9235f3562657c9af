#!/usr/bin/env bash
# Soak and hostile load: installs the package in a private Wine prefix, puts the fixture vendor
# library in place of the installed one (so that it can be told to crash, hang or print), and
# runs bench/soak_driver.cpp against the service for SECONDS (default 300): legitimate console
# clients ask for health and collect, foreign connections open-and-close and hold the pipe,
# the library's behaviour switches, and the service is stopped and started once halfway.
# Prints the driver's table and the event-log entries the service wrote, removes the package
# and stops the prefix. Exits non-zero on any lost request, on growth past the driver's bounds
# or on a worker left behind.
#
#   scripts/soak.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-300}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/soak.sh [SECONDS]" >&2
  exit 64
fi
scripts/install-dependencies.sh

build_log="$root/build/soak-build.log"
mkdir -p build
if ! { cmake --preset default && cmake --build --preset default --target msi vendor_fixture_library soak_driver; } \
  >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  echo "build failed; the whole log is in $build_log" >&2
  exit 1
fi
package=$(sed -n 's/^TALLOWGATE_PACKAGE_FILE:INTERNAL=//p' build/CMakeCache.txt)

prefix="$root/build/soak-prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
service=OrlennTallowgate
install_directory="$prefix/drive_c/Program Files/Tallowgate"
driver_directory="$prefix/drive_c/tallowgate-soak"
# The prefix's first process sends every service's event-log entries here (tests/harness).
services_log="$prefix/drive_c/tallowgate-test/services.log"
installed=false

cleanup() {
  if $installed; then
    wine msiexec /x "$(winepath -w "$package")" /qn >/dev/null 2>&1 || true
  fi
  rm -rf "$install_directory" "$driver_directory"
  tests/harness/wine-prefix.sh stop "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tests/harness/wine-prefix.sh start "$prefix" >/dev/null
install() { wine msiexec /i "$(winepath -w "$package")" /qn >/dev/null 2>&1; }
# Wine's msiexec has been seen to roll back the very first install in a new prefix.
install || install || { echo "installing $(basename "$package") failed" >&2; exit 1; }
installed=true
tests/harness/wine-prefix.sh wait-running "$prefix" "$service" || exit 1

# The service loads the library afresh for every request, so it can be replaced in place.
cp build/bin/fixtures/WinDataCollect.dll "$install_directory/WinDataCollect.dll"
mkdir -p "$driver_directory"
cp build/bench/soak_driver.exe "$driver_directory/"

count_entries() { grep -c 'ReportEventW L"event=' "$services_log" 2>/dev/null || true; }
entries_before=$(count_entries)
echo "soak of ${seconds} s against $(basename "$package"), load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
timeout $((seconds + 600)) wine 'C:\tallowgate-soak\soak_driver.exe' "$seconds" \
  'C:\Program Files\Tallowgate' </dev/null | tr -d '\r' || status=$?
entries_after=$(count_entries)
printf '  %-44s %10d\n' "event entries written" $((entries_after - entries_before))
for event in service_start service_stop request; do
  count=$(grep 'ReportEventW L"event=' "$services_log" | tail -n +$((entries_before + 1)) |
    grep -c "L\"event=$event " || true)
  printf '  %-44s %10d\n' "  of them event=$event" "$count"
done
exit "$status"
