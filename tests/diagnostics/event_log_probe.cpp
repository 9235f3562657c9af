// Test-only: writes the event-log entries named on its command line, one per group of
// arguments, so that a test can read them back from this process's standard error.
//   service <1|0> <windows_error>
//   request <request_id> <action> <result_code> <windows_error>
//   native <result_code> <windows_error> <validation_stage>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/event_log.h"
#include "support/ascii_text.h"

namespace {

using terminal_collector::testing::NarrowForTest;

std::uint32_t Number(const wchar_t* argument) {
    return static_cast<std::uint32_t>(std::wcstoul(argument, nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int index = 1;
    while (index < argc) {
        const std::wstring kind = argv[index];
        const int left = argc - index - 1;
        if (kind == L"service" && left >= 2) {
            terminal_collector::ReportServiceEvent(std::wstring(argv[index + 1]) == L"1", Number(argv[index + 2]));
            index += 3;
        } else if (kind == L"request" && left >= 4) {
            terminal_collector::ReportRequestEvent(NarrowForTest(argv[index + 1]), NarrowForTest(argv[index + 2]),
                                                   NarrowForTest(argv[index + 3]), Number(argv[index + 4]));
            index += 5;
        } else if (kind == L"native" && left >= 3) {
            terminal_collector::ReportNativeHostFailure(NarrowForTest(argv[index + 1]), Number(argv[index + 2]),
                                                        NarrowForTest(argv[index + 3]));
            index += 4;
        } else {
            return 64;
        }
    }
    return 0;
}
