#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages; does nothing when all is there.
set -euo pipefail

packages=(
  clang-format
  clang-tidy
  cmake
  g++
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  wine
  wine64
  nlohmann-json3-dev
  googletest
  osslsigncode
  openssl
  wixl
  msitools
  clang
  libclang-rt-14-dev
  libfuzzer-14-dev
  patch
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
