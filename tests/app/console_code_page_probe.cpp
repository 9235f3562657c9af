// Runs the program in this console, once per command-line form, after switching the console
// output code page away from UTF-8, and prints the code page the program left behind. Then it
// keeps the program waiting for a busy pipe and prints the code page seen while it runs. The
// console code page can only be seen from a process of the same console, under a terminal.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "platform/unique_handle.h"

namespace {

using terminal_collector::UniqueHandle;

constexpr UINT kOriginalCodePage = 437;
constexpr wchar_t kServicePipe[] = L"\\\\.\\pipe\\OrlennTech.Tallowgate.v1";

std::wstring ProgramCommandLine(const wchar_t* form) {
    const std::wstring program = (terminal_collector::GetExecutableDirectory() / L"Tallowgate.exe").native();
    return L"\"" + program + L"\" " + form;
}

UniqueHandle Start(const wchar_t* form) {
    std::wstring command_line = ProgramCommandLine(form);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &created)) {
        std::printf("not started %lu\n", ::GetLastError());
        return UniqueHandle();
    }
    ::CloseHandle(created.hThread);
    return UniqueHandle(created.hProcess);
}

// While the pipe is busy the console client waits for its turn: long enough to look.
UINT CodePageWhileWaitingForTheService() {
    const UniqueHandle instance(
        ::CreateNamedPipeW(kServicePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    const UniqueHandle occupant(
        ::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!instance || !occupant) {
        std::printf("pipe not held %lu\n", ::GetLastError());
        return 0;
    }
    ::SetConsoleOutputCP(kOriginalCodePage);
    const UniqueHandle process = Start(L"--console-health");
    if (!process) {
        return 0;
    }
    UINT seen = ::GetConsoleOutputCP();
    for (int poll = 0; poll < 1000 && seen == kOriginalCodePage; ++poll) {
        if (::WaitForSingleObject(process.Get(), 10) == WAIT_OBJECT_0) {
            break;
        }
        seen = ::GetConsoleOutputCP();
    }
    ::TerminateProcess(process.Get(), 1);
    ::WaitForSingleObject(process.Get(), 10000);
    return seen;
}

}  // namespace

int wmain() {
    const wchar_t* forms[] = {
        L"",
        L"--unknown",
        L"--console-collect",
        L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const wchar_t* form : forms) {
        ::SetConsoleOutputCP(kOriginalCodePage);
        const UINT before = ::GetConsoleOutputCP();
        const UniqueHandle process = Start(form);
        if (!process) {
            return 2;
        }
        ::WaitForSingleObject(process.Get(), 60000);
        std::printf("\nbefore=%u,after=%u\n", before, ::GetConsoleOutputCP());
    }
    std::printf("\nduring=%u\n", CodePageWhileWaitingForTheService());
    return 0;
}
