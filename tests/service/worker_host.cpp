// Plays the service's side of a collection, so that a real worker (this same executable,
// through the program's own entry) runs beside a vendor library stand-in.
//   worker_host --supervise [stop_after_ms]   prints {"elapsed_ms", "reply"} of one run
//   worker_host --closed-output                starts a worker whose output pipe has no reader
//                                              and prints its exit code
//   worker_host --linger ms                    sleeps that long: a child that a library leaves
//                                              running with the worker's handles
//   worker_host --internal-collect-worker=...  the program's own entry
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "platform/paths.h"
#include "platform/request_id_generator.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "service/worker_supervisor.h"

namespace {

using terminal_collector::Json;
using terminal_collector::UniqueHandle;

int Supervise(DWORD stop_after_ms) {
    const UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread stopper;
    if (stop_after_ms > 0) {
        stopper = std::thread([&] {
            ::Sleep(stop_after_ms);
            ::SetEvent(stop.Get());
        });
    }
    const std::string id = terminal_collector::GenerateRequestId();
    const auto started = std::chrono::steady_clock::now();
    Json reply = terminal_collector::RunCollectInWorker(id, stop_after_ms > 0 ? stop.Get() : nullptr);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (stopper.joinable()) {
        stopper.join();
    }
    const Json report{{"request_id", id}, {"elapsed_ms", elapsed.count()}, {"reply", std::move(reply)}};
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

int RunWorkerWithClosedOutput() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        return 2;
    }
    UniqueHandle writer(write_end);
    ::CloseHandle(read_end);
    std::wstring command_line = terminal_collector::BuildWorkerCommandLine(terminal_collector::GetExecutablePath(),
                                                                           "0f8fad5b-d9cb-469f-a165-70867728950e");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writer.Get();
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &created)) {
        return 2;
    }
    UniqueHandle process(created.hProcess);
    UniqueHandle thread(created.hThread);
    ::WaitForSingleObject(process.Get(), 60000);
    DWORD exit_code = 0;
    ::GetExitCodeProcess(process.Get(), &exit_code);
    std::printf("%lu\n", exit_code);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == L"--supervise") {
        return Supervise(arguments.size() > 1 ? static_cast<DWORD>(std::stoul(arguments[1])) : 0);
    }
    if (arguments.size() == 2 && arguments[0] == L"--linger") {
        ::Sleep(static_cast<DWORD>(std::stoul(arguments[1])));
        return 0;
    }
    if (!arguments.empty() && arguments[0] == L"--closed-output") {
        return RunWorkerWithClosedOutput();
    }
    return terminal_collector::RunCommandLine(arguments);
}
