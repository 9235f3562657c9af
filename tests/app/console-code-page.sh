#!/usr/bin/env bash
# console-code-page.sh WINE_RUN PROBE: every form of the command line switches the console
# output code page to UTF-8 (65001). script(1) gives the probe a terminal, hence a console.
set -uo pipefail
output=$(script -qec "\"$1\" \"$2\"" /dev/null </dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
echo "$output"
switched=$(grep -c 'before=437,after=65001' <<<"$output")
if [ "$switched" -ne 4 ]; then
  echo "expected 4 runs to leave code page 65001, saw $switched"
  exit 1
fi
