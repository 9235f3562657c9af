#!/usr/bin/env bash
# Runs clang-tidy (Debian 12's clang-tidy 14, checks in .clang-tidy) over the program's sources
# under src/ as the cross build compiles them: the flags come from the cross build's compile
# database, and the target, the MinGW-w64 headers and the MinGW-w64 libstdc++ are named
# explicitly, so no header of this machine stands in for a Windows one. Any finding fails.
#   scripts/check-tidy.sh [BUILD_DIR [FILE...]]   BUILD_DIR defaults to build (configured and
#                                                 built, as generated headers are needed); FILEs
#                                                 default to every src/*.cpp
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
shift $(($# > 0 ? 1 : 0))

source scripts/llvm-14-tool.sh
tidy=$(llvm_14_tool clang-tidy check-tidy) || exit 2
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "check-tidy: $build_dir/compile_commands.json missing: configure with cmake --preset default first" >&2
  exit 2
fi

sysroot=/usr/x86_64-w64-mingw32
libstdcxx=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
for folder in "$sysroot/include" "$libstdcxx" "$libstdcxx/x86_64-w64-mingw32"; do
  if [ ! -d "$folder" ]; then
    echo "check-tidy: $folder missing (Debian package g++-mingw-w64-x86-64-posix)" >&2
    exit 2
  fi
done
extra_args=(
  --extra-arg-before=--target=x86_64-w64-mingw32
  --extra-arg-before=--sysroot=$sysroot
  --extra-arg-before=-nostdinc++
  --extra-arg-before=-isystem$libstdcxx
  --extra-arg-before=-isystem$libstdcxx/x86_64-w64-mingw32
  --extra-arg-before=-isystem$libstdcxx/backward
  # GCC options clang does not know are left to GCC; clang's own warnings are the build's business.
  --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-unused-command-line-argument
)

# The program's own translation units as the database lists them; generated and third-party
# sources stay out.
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*.cpp' | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-tidy: no sources found" >&2
  exit 2
fi

started=$(date +%s)
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$build_dir" --quiet "${extra_args[@]}" >"$report" 2>&1 || status=$?
elapsed=$(($(date +%s) - started))
findings=$(grep -c -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' "$report" || true)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$report" | sed -n 1,200p
  echo "check-tidy: $findings findings in ${#files[@]} files (${elapsed} s)"
  exit 1
fi
echo "check-tidy: ${#files[@]} files clean (${elapsed} s)"
