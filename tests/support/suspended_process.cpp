/*
 * Starts a program suspended and without a window, keeping its handles and id or else the creation
 * error; destruction terminates a started process and waits for it.
 */
#include "support/suspended_process.h"

#include <string>

#include "support/process_runner.h"

namespace terminal_collector::testing {

SuspendedProcess::SuspendedProcess(const std::filesystem::path& program) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    // CreateProcessW may modify the command-line buffer, so it gets a mutable string; it holds
    // only the quoted program path, so the program receives no arguments.
    std::wstring command_line = QuoteArgument(program.native());
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &created)) {
        start_error_ = ::GetLastError();
        return;
    }
    process_.Reset(created.hProcess);
    thread_.Reset(created.hThread);
    id_ = created.dwProcessId;
}

SuspendedProcess::~SuspendedProcess() {
    if (process_) {
        ::TerminateProcess(process_.Get(), 1);
        ::WaitForSingleObject(process_.Get(), 30000);
    }
}

}  // namespace terminal_collector::testing
