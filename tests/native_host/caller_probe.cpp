// Test-only program: asks VerifyCaller about whoever started it and prints
// "<verified 0|1> <windows_error> <validation_stage>" on one line.
// It also says "caller_probe ran" through OutputDebugStringW, which Wine's debug output shows.
// With "--echo-frame" it then copies one framed message from standard input to standard
// output, or prints "no frame" when standard input ends first.
// With "--recorded-parents=<parent id>[,<parent's parent id>]" VerifyCaller is told these ids as
// the recorded parent of the probe and of that parent, instead of reading the process snapshot.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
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

constexpr wchar_t kRecordedParents[] = L"--recorded-parents=";

// The lookup that --recorded-parents describes: the probe's parent, then that parent's parent.
terminal_collector::ParentProcessLookup RecordedParents(const wchar_t* list) {
    wchar_t* rest = nullptr;
    const std::uint32_t parent = std::wcstoul(list, &rest, 10);
    const std::uint32_t grandparent = *rest == L',' ? std::wcstoul(rest + 1, nullptr, 10) : 0;
    return [parent, grandparent](std::uint32_t process_id, std::uint32_t& windows_error) -> std::uint32_t {
        const std::uint32_t recorded = process_id == ::GetCurrentProcessId() ? parent
                                                                             : (process_id == parent ? grandparent : 0);
        windows_error = recorded != 0 ? 0 : ERROR_NOT_FOUND;
        return recorded;
    };
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    ::OutputDebugStringW(L"caller_probe ran");
    bool echo_frame = false;
    terminal_collector::CallerVerificationOptions options;
    for (int index = 1; index < argc; ++index) {
        if (std::wcscmp(argv[index], L"--echo-frame") == 0) {
            echo_frame = true;
        } else if (std::wcsncmp(argv[index], kRecordedParents, std::wcslen(kRecordedParents)) == 0) {
            options.find_parent_process_id = RecordedParents(argv[index] + std::wcslen(kRecordedParents));
        }
    }
    const terminal_collector::CallerVerification result = terminal_collector::VerifyCaller(options);
    std::printf("%d %u %s\n", result.verified ? 1 : 0, static_cast<unsigned>(result.windows_error),
                result.validation_stage.c_str());
    if (echo_frame) {
        EchoOneFrame();
    }
    std::fflush(stdout);
    return 0;
}
