#!/usr/bin/env bash
# The program's main job, end to end under Wine: installs what is missing, builds, prepares a
# private Wine prefix, installs the service with the development vendor library beside it,
# starts it, asks it for health and for one collection from the console, shows both replies,
# and stops and removes the service again.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
scripts/install-dependencies.sh

cmake --preset default >/dev/null
cmake --build --preset default --target Tallowgate development_vendor_library

prefix="$root/build/demo-prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
install_dir="$prefix/drive_c/Program Files/Tallowgate"
service=OrlennTallowgate
program='C:\Program Files\Tallowgate\Tallowgate.exe'

cleanup() {
  wine net stop "$service" >/dev/null 2>&1 || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  rm -rf "$install_dir"
  tests/harness/wine-prefix.sh stop "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT

echo "== preparing the Wine prefix $prefix (the first time takes a minute)"
tests/harness/wine-prefix.sh start "$prefix" >/dev/null

echo "== installing the service with the development vendor library (a stand-in, never released)"
wine sc delete "$service" >/dev/null 2>&1 || true
mkdir -p "$install_dir"
cp build/bin/Tallowgate.exe "$install_dir/"
cp build/development_vendor_library/WinDataCollect.dll "$install_dir/"
wine sc create "$service" binPath= "\"$program\" --service" >/dev/null
wine net start "$service" >/dev/null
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
echo "== stopping and removing the service"
wine net stop "$service" >/dev/null
wine sc delete "$service" >/dev/null
echo "done"
