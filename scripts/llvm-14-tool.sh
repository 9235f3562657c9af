# Sourced by the checks that need one tool of LLVM 14 exactly (Debian 12's), as another version
# judges code differently and would disagree with the tree.
#   llvm_14_tool NAME CALLER    prints the command for NAME 14, or fails saying which package
#                               brings it
llvm_14_tool() {
  local name=$1 caller=$2 candidate
  for candidate in "$name-14" "$name"; do
    if command -v "$candidate" >/dev/null 2>&1 && "$candidate" --version | grep -q 'version 14\.'; then
      echo "$candidate"
      return 0
    fi
  done
  echo "$caller: $name 14 not found (Debian package $name)" >&2
  return 2
}
