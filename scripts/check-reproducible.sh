#!/usr/bin/env bash
# Builds Tallowgate.exe and the development WinDataCollect.dll a second time, from a copy of the
# source tree at another path, and compares them byte for byte with the first build's: the same
# sources must give the same files, whoever builds them where and when.
#
#   scripts/check-reproducible.sh [FIRST_BUILD_DIRECTORY]   (build/ by default)
#
# The first build is brought up to date for those two targets; the second lives in
# FIRST_BUILD_DIRECTORY/reproducibility and is kept between runs, so that a later run rebuilds
# only what changed. A compiler cache (when the environment asks for one) is the second build's
# own, beside it: an object of the first build, taken from a shared cache, would make the two
# equal whether the compiler is deterministic or not.
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree="$PWD"
first=$(realpath "${1:-build}")
elsewhere="$first/reproducibility/elsewhere"
second_source="$elsewhere/source-tree"
second="$second_source/build"
targets=(Tallowgate development_vendor_library)
files=(bin/Tallowgate.exe development_vendor_library/WinDataCollect.dll)
started=$(date +%s)

if [ ! -f "$first/CMakeCache.txt" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$first" --target "${targets[@]}" >/dev/null

# The second tree: the same files as this one (tracked, and new ones not ignored), with their
# times kept so that an unchanged file is not rebuilt.
rm -rf "$second_source.new"
mkdir -p "$second_source.new"
git -C "$source_tree" ls-files -z --cached --others --exclude-standard |
  (cd "$source_tree" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$second_source.new"
if [ -d "$second" ]; then
  mv "$second" "$second_source.new/build"
fi
rm -rf "$second_source"
mv "$second_source.new" "$second_source"
(export CCACHE_DIR="$elsewhere/ccache" && cd "$second_source" && cmake --preset default -DBUILD_TESTING=OFF >/dev/null &&
  cmake --build build --target "${targets[@]}" >/dev/null)

status=0
for file in "${files[@]}"; do
  if cmp -s "$first/$file" "$second/$file"; then
    echo "reproducible: $file ($(stat -c %s "$first/$file") bytes)"
  else
    echo "NOT REPRODUCIBLE: $file differs between $first and $second: $(cmp "$first/$file" "$second/$file" 2>&1 | head -n 1)"
    status=1
  fi
done
echo "second build and comparison took $(($(date +%s) - started)) s"
exit $status
