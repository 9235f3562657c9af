#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "service/pipe_server_process.h"

// Besides the tests, this executable plays the pipe server in a child process (so that the
// test process is a client it accepts), the hanging collect worker that server starts, a
// client that only reads, and the console client.
int main(int argc, char** argv) {
    constexpr char kWorkerPrefix[] = "--internal-collect-worker=";
    if (argc >= 2 && std::strncmp(argv[1], kWorkerPrefix, sizeof kWorkerPrefix - 1) == 0) {
        ::Sleep(INFINITE);  // a collection that never ends by itself
    }
    if (argc == 2 && std::strcmp(argv[1], terminal_collector::testing::kReadReplyWithoutWritingArgument) == 0) {
        return terminal_collector::testing::ReadReplyWithoutWriting();
    }
    if (argc == 2 && std::strcmp(argv[1], terminal_collector::testing::kConsoleHealthArgument) == 0) {
        return terminal_collector::testing::RunConsoleHealthOfAnyServer();
    }
    if (argc == 4 && std::strcmp(argv[1], terminal_collector::testing::kServeArgument) == 0) {
        int count = 0;
        wchar_t** const wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
        if (wide == nullptr || count != 4) {
            return 1;
        }
        const std::wstring event_name = wide[2];
        const std::wstring library_path = wide[3];
        ::LocalFree(wide);
        return terminal_collector::testing::ServeUntilStopped(event_name, library_path);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
