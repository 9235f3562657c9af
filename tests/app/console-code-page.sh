#!/usr/bin/env bash
# console-code-page.sh WINE_RUN PROBE: every form of the command line leaves the console output
# code page as it found it, also a console client ended by Ctrl+C, and a console client runs
# under UTF-8 (65001). script(1) gives the probe a terminal, hence a console. Wine 8 delivers
# no Ctrl+Break sent with GenerateConsoleCtrlEvent and has no close event for a console that
# goes away, so only Ctrl+C is walked here; the same handler serves the other two.
set -uo pipefail
output=$(script -qec "\"$1\" \"$2\"" /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
echo "$output"
restored=$(grep -c 'before=437,after=437' <<<"$output")
if [ "$restored" -ne 4 ]; then
  echo "expected 4 runs to leave code page 437 as they found it, saw $restored"
  exit 1
fi
if ! grep -q '^during=65001' <<<"$output"; then
  echo "expected code page 65001 while the console client runs"
  exit 1
fi
if ! grep -q 'ctrl_c:during=65001,after=437,ended=1' <<<"$output"; then
  echo "expected a console client ended by Ctrl+C to leave code page 437 as it found it"
  exit 1
fi
