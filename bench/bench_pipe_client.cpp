// Baseline pipe client: one length-prefixed request of a given size, one reply read back and
// printed as a line, as a console command does, with nothing else around it.
//   bench_pipe_client PIPE REQUEST_BYTES REPLY_BYTES
// The request starts with the reply size in decimal, so the server knows what to answer.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "protocol/little_endian.h"

namespace {

bool ReadAll(HANDLE pipe, void* buffer, DWORD size) {
    auto* bytes = static_cast<char*>(buffer);
    DWORD offset = 0;
    while (offset < size) {
        DWORD count = 0;
        if (!::ReadFile(pipe, bytes + offset, size - offset, &count, nullptr) || count == 0) {
            return false;
        }
        offset += count;
    }
    return true;
}

bool WriteAll(HANDLE handle, const void* buffer, DWORD size) {
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD offset = 0;
    while (offset < size) {
        DWORD count = 0;
        if (!::WriteFile(handle, bytes + offset, size - offset, &count, nullptr)) {
            return false;
        }
        offset += count;
    }
    return true;
}

HANDLE Connect(const wchar_t* name) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const HANDLE pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            return pipe;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(name, 40000);
        } else if (error == ERROR_FILE_NOT_FOUND) {
            ::Sleep(1);  // the server is between two instances
        } else {
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        return 64;
    }
    const std::uint32_t request_size = std::wcstoul(argv[2], nullptr, 10);
    const std::uint32_t reply_size = std::wcstoul(argv[3], nullptr, 10);
    std::string frame(4 + request_size, ' ');
    terminal_collector::WriteLittleEndian32(request_size, frame.data());
    const std::string reply_text = std::to_string(reply_size);
    const std::size_t digits = std::min<std::size_t>(reply_text.size(), request_size);
    frame.replace(4, digits, reply_text.substr(0, digits));

    const HANDLE pipe = Connect(argv[1]);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 3;
    }
    DWORD mode = PIPE_READMODE_BYTE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    unsigned char header[4] = {};
    if (!WriteAll(pipe, frame.data(), static_cast<DWORD>(frame.size())) || !ReadAll(pipe, header, 4)) {
        return 3;
    }
    const std::uint32_t size = terminal_collector::ReadLittleEndian32(header);
    std::string payload(size, '\0');
    if (!ReadAll(pipe, payload.data(), size)) {
        return 3;
    }
    ::CloseHandle(pipe);
    payload += '\n';
    std::fwrite(payload.data(), 1, payload.size(), stdout);
    std::fflush(stdout);
    return 0;
}
