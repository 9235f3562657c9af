#include "app/console_code_page.h"

#include <atomic>

namespace terminal_collector {
namespace {

constexpr UINT kUtf8CodePage = 65001;

// The code page to put back, read by the control handler on a thread of its own.
std::atomic<UINT> g_code_page_to_restore{0};

BOOL WINAPI RestoreCodePageOnControlEvent(DWORD) {
    const UINT original = g_code_page_to_restore.load();
    if (original != 0) {
        ::SetConsoleOutputCP(original);
    }
    return FALSE;  // the default handling ends the process, as it would have without us
}

}  // namespace

Utf8ConsoleOutput::Utf8ConsoleOutput() : original_(::GetConsoleOutputCP()) {
    if (original_ != 0) {
        g_code_page_to_restore.store(original_);
        handler_installed_ = ::SetConsoleCtrlHandler(&RestoreCodePageOnControlEvent, TRUE) != FALSE;
    }
    // Set in every mode; without a console it simply fails.
    ::SetConsoleOutputCP(kUtf8CodePage);
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
    if (handler_installed_) {
        ::SetConsoleCtrlHandler(&RestoreCodePageOnControlEvent, FALSE);
    }
    if (original_ != 0) {
        ::SetConsoleOutputCP(original_);
    }
}

}  // namespace terminal_collector
