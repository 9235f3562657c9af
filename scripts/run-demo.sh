#!/usr/bin/env bash
# The program's main job, end to end under Wine: installs what is missing, builds the MSI
# package, prepares a private Wine prefix, installs the package there silently (program, vendor
# library, service, event source, browser host), asks the service for health and for one
# collection from the console, shows both replies, and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-dependencies.sh

cmake --preset default >/dev/null
cmake --build --preset default --target msi
package=$(sed -n 's/^TALLOWGATE_PACKAGE_FILE:INTERNAL=//p' build/CMakeCache.txt)

prefix="$root/build/demo-prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
service=OrlennTallowgate
program='C:\Program Files\Tallowgate\Tallowgate.exe'
logs="$prefix/drive_c/tallowgate-demo"
installed=false

cleanup() {
  if $installed; then
    wine msiexec /x "$(winepath -w "$package")" /qn >/dev/null 2>&1 || true
  fi
  tests/harness/wine-prefix.sh stop "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== preparing the Wine prefix $prefix (the first time takes a minute)"
tests/harness/wine-prefix.sh start "$prefix" >/dev/null
mkdir -p "$logs"

echo "== installing $(basename "$package")"
msiexec_install() {
  wine msiexec /i "$(winepath -w "$package")" /qn /l*v 'C:\tallowgate-demo\install.log'
}
status=0
msiexec_install || status=$?
if [ $status -ne 0 ]; then
  # Wine's msiexec has been seen to roll back the very first install in a new prefix (exit 91)
  # and succeed when asked again.
  echo "   msiexec exited with $status; trying once more"
  status=0
  msiexec_install || status=$?
fi
if [ $status -ne 0 ]; then
  echo "install failed (msiexec exit $status); the log is $logs/install.log" >&2
  exit 1
fi
installed=true
echo "   installed; msiexec's log: $logs/install.log"
for _ in $(seq 100); do
  wine sc query "$service" 2>/dev/null | grep -q RUNNING && break
  sleep 0.1
done
wine sc query "$service" | grep STATE || true

show() {
  local title="$1"; shift
  local reply status=0
  reply=$(wine "$program" "$@" | tr -d '\r') || status=$?
  echo
  echo "== $title (exit code $status)"
  if command -v python3 >/dev/null; then
    printf '%s\n' "$reply" | python3 -m json.tool
  else
    printf '%s\n' "$reply"
  fi
  # The record itself travels as Base64; the development library writes readable text.
  local record
  record=$(printf '%s\n' "$reply" | sed -n 's/.*"payload_base64":"\([^"]*\)".*/\1/p')
  if [ -n "$record" ]; then
    echo "-- the collected record, decoded:"
    printf '%s' "$record" | base64 -d | sed 's/^/   /'
  fi
}

show "Tallowgate --console-health" --console-health
show "Tallowgate --console-collect --accept-privacy-policy=20250530" --console-collect --accept-privacy-policy=20250530

echo
echo "== removing the package"
wine msiexec /x "$(winepath -w "$package")" /qn /l*v 'C:\tallowgate-demo\remove.log'
installed=false
if wine sc query "$service" >/dev/null 2>&1; then
  echo "the service is still there" >&2
  exit 1
fi
if [ -e "$prefix/drive_c/Program Files/Tallowgate" ]; then
  echo "C:\\Program Files\\Tallowgate is still there" >&2
  exit 1
fi
echo "   service and files gone; msiexec's log: $logs/remove.log"
echo "done"
