#!/usr/bin/env bash
# Request validation, the frame codec, the reply checks and the PE header reading face untrusted
# input. They are plain standard C++, so they are also built for Linux and run here under
# AddressSanitizer and UndefinedBehaviorSanitizer, with the same test cases as under Wine
# (tests/native/, preset native-sanitizers, in build/native-sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
exec cmake --workflow --preset native-sanitizers
