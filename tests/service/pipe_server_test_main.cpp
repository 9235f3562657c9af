/*
 * Runs the Google Test suite unless the first argument selects a helper role: a collect worker
 * that sleeps forever, a client that reads one reply frame without sending anything, or a console
 * client that sends a health request to the named pipe. Each client role takes the pipe name as
 * the only further argument and exits with 0 on success and 1 on failure.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "app/console_client.h"
#include "pipe/pipe_io.h"
#include "platform/request_id_generator.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "service/pipe_client_modes.h"
#include "support/listener_thread.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

// Reads one frame with a deadline ten seconds from now and copies its payload byte for byte to
// stdout; returns 1 if the pipe cannot be opened or the read fails.
int ReadReplyWithoutWriting(const std::wstring& pipe_name) {
    const UniqueHandle pipe = testing::OpenPipeClient(pipe_name);
    if (!pipe) {
        return 1;
    }
    const PipeFrameRead reply = ReadPipeFrame(pipe.Get(), nullptr, ::GetTickCount64() + 10000);
    if (!reply.ok) {
        return 1;
    }
    std::fwrite(reply.payload.data(), 1, reply.payload.size(), stdout);
    return 0;
}

// Sends a health action under a fresh request id, and the exit code is whatever the printed reply
// maps to.
int RunConsoleHealthOfAnyServer(const std::wstring& pipe_name) {
    return PrintReplyAndGetExitCode(
        RunConsoleRequest(GenerateRequestId(), kActionHealth, testing::TrustingClient(pipe_name)));
}

}  // namespace
}  // namespace terminal_collector

// Besides the tests, this executable plays the collect worker that never finishes (for the
// tests that run the real supervisor) and, copied elsewhere, clients the server must refuse.
int main(int argc, char** argv) {
    namespace tc = terminal_collector;
    constexpr char kWorkerPrefix[] = "--internal-collect-worker=";
    // The size minus one drops the terminating NUL, so any text after the equals sign matches;
    // Sleep(INFINITE) never returns, so this role never reaches the checks below.
    if (argc >= 2 && std::strncmp(argv[1], kWorkerPrefix, sizeof kWorkerPrefix - 1) == 0) {
        ::Sleep(INFINITE);
    }
    if (argc == 3 && std::strcmp(argv[1], tc::testing::kReadReplyWithoutWritingArgument) == 0) {
        return tc::ReadReplyWithoutWriting(tc::WidenBytes(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], tc::testing::kConsoleHealthArgument) == 0) {
        return tc::RunConsoleHealthOfAnyServer(tc::WidenBytes(argv[2]));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
