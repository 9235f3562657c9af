#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"
#include "protocol/frame_codec.h"

// Both ends of a fresh, connected, overlapped byte-mode pipe in this process.
namespace terminal_collector::testing {

struct PipePair {
    UniqueHandle server;
    UniqueHandle client;
};

// buffer_size is the server's in and out buffer, as the service sizes its own.
PipePair MakePipePair(DWORD buffer_size = static_cast<DWORD>(kMaxFrameBytes));

// Absolute deadline `ms` from now.
std::uint64_t DeadlineIn(std::uint64_t ms);

// Bytes waiting to be read at this end; -1 when the pipe cannot be peeked.
long long BytesWaiting(HANDLE end);

// Writes all of `bytes` at once with a plain overlapped write; true when it completed.
bool WriteRaw(HANDLE end, const std::string& bytes);

// Reads exactly `count` bytes, waiting up to five seconds; empty on failure.
std::string ReadRaw(HANDLE end, std::size_t count);

// Threads of this process right now.
std::size_t ThreadCount();

}  // namespace terminal_collector::testing
