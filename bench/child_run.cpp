#include "child_run.h"

namespace bench {
namespace {

using terminal_collector::UniqueHandle;

// No console command takes nearly this long (its own deadline is 40 s); one that does is ended.
constexpr DWORD kChildTimeoutMs = 60000;

}  // namespace

double NowMs() {
    static const double ticks_per_ms = [] {
        LARGE_INTEGER frequency{};
        ::QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / ticks_per_ms;
}

std::wstring Quote(const std::wstring& path) {
    return L"\"" + path + L"\"";
}

bool MakeChildStdio(UniqueHandle& reader, UniqueHandle& writer, UniqueHandle& nul) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(reader.Put(), writer.Put(), &inheritable, 0)) {
        return false;
    }
    ::SetHandleInformation(reader.Get(), HANDLE_FLAG_INHERIT, 0);
    nul.Reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return true;
}

ChildRun RunCommand(const std::wstring& application, const std::wstring& arguments) {
    ChildRun run;
    const double start = NowMs();
    UniqueHandle reader, writer, nul;
    if (!MakeChildStdio(reader, writer, nul)) {
        return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.Get();
    startup.hStdOutput = writer.Get();
    startup.hStdError = nul.Get();
    std::wstring command_line = Quote(application) + L" " + arguments;
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &created)) {
        return run;
    }
    const UniqueHandle process(created.hProcess);
    const UniqueHandle thread(created.hThread);
    writer.Reset();
    nul.Reset();
    char buffer[4096];
    DWORD count = 0;
    // A read of zero bytes is not the end (a writer may write nothing); the end is the broken
    // pipe once the child and every holder of its output have gone.
    while (::ReadFile(reader.Get(), buffer, sizeof buffer, &count, nullptr)) {
        run.output.append(buffer, count);
    }
    if (::WaitForSingleObject(process.Get(), kChildTimeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), kChildTimeoutMs);
    }
    ::GetExitCodeProcess(process.Get(), &run.exit_code);
    run.ms = NowMs() - start;
    run.started = true;
    return run;
}

}  // namespace bench
