#!/usr/bin/env bash
# Installs what is missing, checks formatting and the folder layers, builds Tallowgate and every
# test, and runs all tests: the protocol code natively under sanitizers, every fuzzer over its
# corpus plus a bounded number of new inputs, then everything under Wine, then clang-tidy over
# the program's sources, a second build of the program and the development vendor library
# elsewhere that must give the same bytes, and last a short soak of the installed package under
# hostile load (scripts/soak.sh 60). A failed step does not stop the later ones; the command fails
# if any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
status=0
scripts/check-format.sh || status=$?
scripts/check-layers.sh --self-test || status=$?
scripts/check-layers.sh || status=$?
scripts/check-protocol-natively.sh || status=$?
scripts/fuzz.sh --runs 100000 || status=$?
cmake --workflow --preset default || status=$?
# After the build: it reads the build's compile database and generated headers.
scripts/check-tidy.sh build || status=$?
scripts/check-reproducible.sh || status=$?
# The test run stops its wineserver itself; this covers a run that was cut short.
tests/harness/wine-prefix.sh stop "$PWD/build/wineprefix" >/dev/null 2>&1 || true
scripts/soak.sh 60 || status=$?
exit $status
