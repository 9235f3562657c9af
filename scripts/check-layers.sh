#!/usr/bin/env bash
# Keeps the folders of src/ the layers they claim to be. Each folder may include only itself and
# the folders before it in
#     platform -> protocol -> diagnostics -> collector -> pipe -> service -> native_host -> app
# and src/protocol, which faces untrusted input and is also built natively, may reach nothing but
# the C++ standard library and nlohmann/json: no Windows header (<windows.h>, <objbase.h>,
# <sddl.h>, <bcrypt.h>, <winsock2.h>, ...), not even through a header of another folder.
# Prints the folder include graph, then every violation, and fails when there is one.
#   scripts/check-layers.sh [SOURCE_ROOT]   check SOURCE_ROOT/src (default: this repository)
#   scripts/check-layers.sh --self-test     check the checker on small trees of its own
set -euo pipefail

layers=(platform protocol diagnostics collector pipe service native_host app)

# The includes of one file, one per line: "<name>" for angle brackets, "name" for quotes.
includes_of() {
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$1"
}

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

# The standard library has no extension in its names; JSON is nlohmann/.
allowed_in_protocol() {
  case "$1" in
    \<nlohmann/*) return 0 ;;
    \<*.*\>) return 1 ;;
    \<*\>) return 0 ;;
  esac
  return 1
}

check_tree() {
  local src="$1/src"
  if [ ! -d "$src" ]; then
    echo "check-layers: $src is not a directory" >&2
    return 2
  fi
  local violations=() graph=() file folder include target rank target_rank

  # Folder include graph and layer order.
  while IFS= read -r file; do
    folder=${file#"$src"/}
    folder=${folder%%/*}
    [ "$folder" = "$(basename "$file")" ] && continue  # a file directly in src/
    rank=$(rank_of "$folder")
    if [ "$rank" -lt 0 ]; then
      violations+=("${file#"$1"/}: folder $folder has no place in the layer order")
      continue
    fi
    while IFS= read -r include; do
      case "$include" in \"*/*\") ;; *) continue ;; esac
      target=${include#\"}
      target=${target%%/*}
      [ -d "$src/$target" ] || continue
      [ "$target" = "$folder" ] && continue
      graph+=("$folder -> $target")
      target_rank=$(rank_of "$target")
      if [ "$target_rank" -lt 0 ] || [ "$target_rank" -gt "$rank" ]; then
        violations+=("${file#"$1"/}: $folder includes $include, a layer above it")
      fi
    done < <(includes_of "$file")
  done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)

  echo "folder include graph (includes per edge):"
  if [ ${#graph[@]} -ne 0 ]; then
    printf '%s\n' "${graph[@]}" | LC_ALL=C sort | uniq -c | awk '{ printf "  %-28s %s\n", $2 " " $3 " " $4, $1 }'
  fi

  # Everything src/protocol reaches, following quoted includes through any folder.
  if [ -d "$src/protocol" ]; then
    local start queue seen next via
    while IFS= read -r start; do
      queue=("$start")
      seen=" $start "
      while [ ${#queue[@]} -ne 0 ]; do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        while IFS= read -r include; do
          case "$include" in
            \<*)
              if ! allowed_in_protocol "$include"; then
                via=""
                [ "$file" != "$start" ] && via=" (through ${file#"$src"/})"
                violations+=("${start#"$1"/}: protocol reaches $include$via; only the standard library and nlohmann/json belong there")
              fi
              ;;
            \"*)
              next="$src/${include//\"/}"
              if [ -f "$next" ] && [[ "$seen" != *" $next "* ]]; then
                seen+="$next "
                queue+=("$next")
              fi
              ;;
          esac
        done < <(includes_of "$file")
      done
    done < <(find "$src/protocol" -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
  fi

  if [ ${#violations[@]} -ne 0 ]; then
    echo "check-layers: ${#violations[@]} violations (order: ${layers[*]}):"
    printf '  %s\n' "${violations[@]}"
    return 1
  fi
  echo "check-layers: no violations (order: ${layers[*]})"
}

self_test() {
  local root failures=0
  root=$(mktemp -d)
  trap 'rm -rf "$root"' RETURN

  # tree NAME: a small tree that keeps every rule.
  tree() {
    rm -rf "${root:?}/$1"
    mkdir -p "$root/$1/src/platform" "$root/$1/src/protocol" "$root/$1/src/collector" "$root/$1/src/app"
    printf '#pragma once\n#include <windows.h>\n' >"$root/$1/src/platform/handle.h"
    printf '#pragma once\n#include <cstdint>\n#include <nlohmann/json.hpp>\n' >"$root/$1/src/protocol/frame.h"
    printf '#include "protocol/frame.h"\n#include <string>\n' >"$root/$1/src/protocol/frame.cpp"
    printf '#include "platform/handle.h"\n#include "protocol/frame.h"\n#include <bcrypt.h>\n' \
      >"$root/$1/src/collector/library.cpp"
    printf '#include "collector/library.h"\n#include "platform/handle.h"\n' >"$root/$1/src/app/main.cpp"
    : >"$root/$1/src/collector/library.h"
  }
  expect() {
    local want=$1 name=$2 output status=0
    output=$(check_tree "$root/$name" 2>&1) || status=$?
    if { [ "$want" = pass ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -ne 1 ]; }; then
      echo "check-layers self-test: tree '$name' should $want (status $status):"
      printf '%s\n' "$output"
      failures=$((failures + 1))
    elif [ "$want" = fail ] && ! grep -q "$3" <<<"$output"; then
      echo "check-layers self-test: tree '$name' failed without naming '$3':"
      printf '%s\n' "$output"
      failures=$((failures + 1))
    fi
  }

  tree clean
  expect pass clean

  tree windows_header
  printf '#include <objbase.h>\n' >>"$root/windows_header/src/protocol/frame.cpp"
  expect fail windows_header 'src/protocol/frame.cpp: protocol reaches <objbase.h>'

  tree windows_header_through_platform
  printf '#include "platform/handle.h"\n' >>"$root/windows_header_through_platform/src/protocol/frame.h"
  expect fail windows_header_through_platform '<windows.h> (through platform/handle.h)'

  tree upward
  printf '#include "collector/library.h"\n' >>"$root/upward/src/protocol/frame.h"
  expect fail upward 'src/protocol/frame.h: protocol includes "collector/library.h", a layer above it'

  tree unknown_folder
  mkdir -p "$root/unknown_folder/src/extras"
  printf '#include "platform/handle.h"\n' >"$root/unknown_folder/src/extras/extra.cpp"
  expect fail unknown_folder 'folder extras has no place in the layer order'

  if [ $failures -ne 0 ]; then
    return 1
  fi
  echo "check-layers self-test: passed"
}

if [ "${1:-}" = "--self-test" ]; then
  self_test
else
  check_tree "${1:-$(cd "$(dirname "$0")/.." && pwd)}"
fi
