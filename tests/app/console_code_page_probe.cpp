// Runs the program in this console, once per command-line form, after switching the console
// output code page away from UTF-8, and prints the code page the program left behind. The
// console code page can only be seen from a process of the same console, under a terminal.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/paths.h"

int wmain() {
    const std::wstring program = (terminal_collector::GetExecutableDirectory() / L"Tallowgate.exe").native();
    const wchar_t* forms[] = {
        L"",
        L"--unknown",
        L"--console-collect",
        L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e",
    };
    for (const wchar_t* form : forms) {
        ::SetConsoleOutputCP(437);
        const UINT before = ::GetConsoleOutputCP();
        std::wstring command_line = L"\"" + program + L"\" " + form;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &created)) {
            std::printf("not started %lu\n", ::GetLastError());
            return 2;
        }
        ::WaitForSingleObject(created.hProcess, 60000);
        ::CloseHandle(created.hThread);
        ::CloseHandle(created.hProcess);
        std::printf("\nbefore=%u,after=%u\n", before, ::GetConsoleOutputCP());
    }
    return 0;
}
