// Runs the program in this console, once per command-line form, after switching the console
// output code page away from UTF-8, and prints the code page the program left behind. Then it
// keeps the program waiting for a busy pipe and prints the code page seen while it runs, and
// once more ends such a waiting program with Ctrl+C and prints the code page left behind. The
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

// The service's pipe held busy: a console client waits for its turn, long enough to look.
class BusyServicePipe {
public:
    BusyServicePipe()
        : instance_(::CreateNamedPipeW(kServicePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                       nullptr)),
          occupant_(::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
        if (!Held()) {
            std::printf("pipe not held %lu\n", ::GetLastError());
        }
    }
    bool Held() const { return instance_ && occupant_; }

private:
    UniqueHandle instance_;
    UniqueHandle occupant_;
};

// Polls for up to 10 s until the process has switched the console away from `original`.
UINT CodePageOnceSwitched(HANDLE process, UINT original) {
    UINT seen = ::GetConsoleOutputCP();
    for (int poll = 0; poll < 1000 && seen == original; ++poll) {
        if (::WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
            break;
        }
        seen = ::GetConsoleOutputCP();
    }
    return seen;
}

void EndAndWait(HANDLE process) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
}

UINT CodePageWhileWaitingForTheService() {
    const BusyServicePipe pipe;
    if (!pipe.Held()) {
        return 0;
    }
    ::SetConsoleOutputCP(kOriginalCodePage);
    const UniqueHandle process = Start(L"--console-health");
    if (!process) {
        return 0;
    }
    const UINT seen = CodePageOnceSwitched(process.Get(), kOriginalCodePage);
    EndAndWait(process.Get());
    return seen;
}

// The probe shares the console, so it gets the Ctrl+C too, and lives on.
BOOL WINAPI SurviveCtrlC(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// A console client waiting for the service, interrupted with Ctrl+C: the default handling ends
// it without unwinding, and the code page it found must be back all the same.
void CodePageAfterCtrlC() {
    const BusyServicePipe pipe;
    if (!pipe.Held()) {
        return;
    }
    ::SetConsoleOutputCP(kOriginalCodePage);
    const UniqueHandle process = Start(L"--console-health");
    if (!process) {
        return;
    }
    const UINT during = CodePageOnceSwitched(process.Get(), kOriginalCodePage);
    ::SetConsoleCtrlHandler(&SurviveCtrlC, TRUE);
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        std::printf("no ctrl+c %lu\n", ::GetLastError());
    }
    const bool ended = ::WaitForSingleObject(process.Get(), 10000) == WAIT_OBJECT_0;
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process.Get(), &exit_code);
    if (!ended) {
        EndAndWait(process.Get());
    }
    ::SetConsoleCtrlHandler(&SurviveCtrlC, FALSE);
    std::printf("\nctrl_c:during=%u,after=%u,ended=%d,exit=%#lx\n", during, ::GetConsoleOutputCP(), ended ? 1 : 0,
                exit_code);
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
    CodePageAfterCtrlC();
    return 0;
}
