#!/usr/bin/env bash
# Installs what is missing, builds Tallowgate and every test, and runs all tests: the protocol
# code natively under sanitizers, then everything under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
status=0
scripts/check-protocol-natively.sh || status=$?
cmake --workflow --preset default || status=$?
# The test run stops its wineserver itself; this covers a run that was cut short.
tests/harness/wine-prefix.sh stop "$PWD/build/wineprefix" >/dev/null 2>&1 || true
exit $status
