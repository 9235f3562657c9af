// Test-only program: asks VerifyCaller about whoever started it and prints
// "<verified 0|1> <windows_error> <validation_stage>" on one line.
// It also says "caller_probe ran" through OutputDebugStringW, which Wine's debug output shows.
// With "--echo-frame" it then copies one framed message from standard input to standard
// output, or prints "no frame" when standard input ends first.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native_host/caller_verification.h"
#include "protocol/little_endian.h"

namespace {

bool ReadExactly(std::vector<char>& buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t count = std::fread(buffer.data() + done, 1, buffer.size() - done, stdin);
        if (count == 0) {
            return false;
        }
        done += count;
    }
    return true;
}

void EchoOneFrame() {
    std::vector<char> header(4);
    if (!ReadExactly(header)) {
        std::fputs("no frame\n", stdout);
        return;
    }
    const std::uint32_t length = terminal_collector::ReadLittleEndian32(header.data());
    std::vector<char> payload(length);
    if (!ReadExactly(payload)) {
        std::fputs("no frame\n", stdout);
        return;
    }
    std::fwrite(header.data(), 1, header.size(), stdout);
    std::fwrite(payload.data(), 1, payload.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    ::OutputDebugStringW(L"caller_probe ran");
    const terminal_collector::CallerVerification result = terminal_collector::VerifyCaller();
    std::printf("%d %u %s\n", result.verified ? 1 : 0, static_cast<unsigned>(result.windows_error),
                result.validation_stage.c_str());
    if (argc > 1 && std::wcscmp(argv[1], L"--echo-frame") == 0) {
        EchoOneFrame();
    }
    std::fflush(stdout);
    return 0;
}
