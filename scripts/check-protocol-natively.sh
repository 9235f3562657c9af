#!/usr/bin/env bash
# Request validation, the frame codec, the reply checks and the PE header reading face untrusted
# input. They are plain standard C++, so they are also built for Linux and run here under
# AddressSanitizer and UndefinedBehaviorSanitizer, with the same test cases as under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
out="build/native-protocol"
mkdir -p "$out"
gtest=/usr/src/googletest/googletest
flags=(-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
       -Isrc -Itests -I"$gtest/include" -I"$gtest")
if [ ! -f "$out/gtest-all.o" ]; then
  g++ "${flags[@]}" -c "$gtest/src/gtest-all.cc" -o "$out/gtest-all.o"
  g++ "${flags[@]}" -c "$gtest/src/gtest_main.cc" -o "$out/gtest_main.o"
fi
g++ "${flags[@]}" -Wall -Wextra \
  src/protocol/envelope.cpp src/protocol/frame_codec.cpp src/protocol/reply_checks.cpp src/collector/pe_headers.cpp \
  tests/protocol/envelope_test.cpp tests/protocol/frame_codec_test.cpp tests/protocol/protocol_robustness_test.cpp \
  tests/protocol/reply_checks_test.cpp tests/collector/pe_headers_test.cpp \
  "$out/gtest-all.o" "$out/gtest_main.o" -lpthread -o "$out/protocol_tests"
"$out/protocol_tests" --gtest_brief=1
