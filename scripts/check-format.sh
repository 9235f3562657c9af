#!/usr/bin/env bash
# Fails, naming the files, when a C++ source under src/, tests/, bench/ or dev/ is not formatted
# as .clang-format says. Only Debian 12's clang-format 14 is used: another version formats
# differently and would disagree with the tree.
#   scripts/check-format.sh          check, print the files that differ
#   scripts/check-format.sh --fix    format those files in place
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/llvm-14-tool.sh
formatter=$(llvm_14_tool clang-format check-format) || exit 2

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                        'bench/*.cpp' 'bench/*.h' 'dev/*.cpp' 'dev/*.h')
else
  mapfile -t files < <(find src tests bench dev -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi

if [ "${1:-}" = "--fix" ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi

# One run over every file; each difference is reported as "file:line:column: error: ...".
status=0
report=$("$formatter" --dry-run --Werror "${files[@]}" 2>&1) || status=$?
mapfile -t unformatted < <(sed -n 's/^\([^ :]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" |
                            sort -u)
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not formatted:"
  printf '  %s\n' "${unformatted[@]}"
  echo "check-format: run scripts/check-format.sh --fix, or $formatter -i on the files above"
  exit 1
fi
if [ $status -ne 0 ]; then
  # Not a formatting difference: the formatter itself failed (unreadable file, bad .clang-format).
  printf '%s\n' "$report" | sed -n 1,20p >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
