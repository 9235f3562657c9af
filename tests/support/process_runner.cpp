#include "support/process_runner.h"

#include <cwchar>
#include <thread>

#include "platform/paths.h"
#include "platform/process_launcher.h"
#include "platform/unique_handle.h"

namespace terminal_collector::testing {
namespace {

// How long a run's processes may take to be gone once they were ended.
constexpr DWORD kTerminationWaitMs = 10000;

std::string DrainPipe(HANDLE read_end) {
    std::string data;
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        data.append(buffer, count);
    }
    return data;
}

bool MakeInheritablePipe(UniqueHandle& read_end, UniqueHandle& write_end, bool parent_reads) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!::CreatePipe(&read_handle, &write_handle, &attributes, 0)) {
        return false;
    }
    read_end.Reset(read_handle);
    write_end.Reset(write_handle);
    // The parent's own end must not leak into the child, or the pipe never reports its end.
    return ::SetHandleInformation(parent_reads ? read_handle : write_handle, HANDLE_FLAG_INHERIT, 0) != 0;
}

}  // namespace

std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t unit : argument) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        if (unit == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        backslashes = 0;
        quoted.push_back(unit);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::vector<wchar_t> BuildEnvironmentBlock(const std::vector<EnvironmentVariable>& environment) {
    std::vector<std::wstring> entries;
    if (wchar_t* const current = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            entries.emplace_back(entry);
        }
        ::FreeEnvironmentStringsW(current);
    }
    for (const EnvironmentVariable& variable : environment) {
        const std::wstring prefix = variable.name + L"=";
        std::erase_if(entries, [&](const std::wstring& entry) {
            return entry.size() >= prefix.size() &&
                   ::CompareStringOrdinal(entry.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                          static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
        });
        entries.push_back(prefix + variable.value);
    }
    std::vector<wchar_t> block;
    for (const std::wstring& entry : entries) {
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

ProcessRun RunProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                      const std::string& standard_input, DWORD timeout_ms,
                      const std::vector<EnvironmentVariable>& environment) {
    ProcessRun run;
    UniqueHandle input_read, input_write, output_read, output_write, error_read, error_write;
    if (!MakeInheritablePipe(input_read, input_write, false) || !MakeInheritablePipe(output_read, output_write, true) ||
        !MakeInheritablePipe(error_read, error_write, true)) {
        return run;
    }

    LaunchOptions options;
    options.application = program;
    options.command_line = QuoteArgument(program.native());
    for (const std::wstring& argument : arguments) {
        options.command_line += L" " + QuoteArgument(argument);
    }
    options.stdin_handle = input_read.Get();
    options.stdout_handle = output_write.Get();
    options.stderr_handle = error_write.Get();
    options.no_console_window = true;
    // Without variables of its own the child simply inherits this process's environment.
    if (!environment.empty()) {
        options.environment_block = BuildEnvironmentBlock(environment);
    }
    JobProcess child;
    std::uint32_t windows_error = 0;
    if (!LaunchInJob(options, child, windows_error)) {
        return run;
    }
    run.started = true;
    input_read.Reset();
    output_write.Reset();
    error_write.Reset();

    std::thread output_reader([&] { run.standard_output = DrainPipe(output_read.Get()); });
    std::thread error_reader([&] { run.standard_error = DrainPipe(error_read.Get()); });
    // Written on its own thread: a child that never reads must not block the test.
    std::thread input_writer([&] {
        DWORD written = 0;
        if (!standard_input.empty()) {
            ::WriteFile(input_write.Get(), standard_input.data(), static_cast<DWORD>(standard_input.size()), &written,
                        nullptr);
        }
        input_write.Reset();
    });

    // Wine runs a Unix program (a shell, say) outside every job and hands back no process: its
    // end is the end of its output, and it has no exit code here.
    if (child.IsValid()) {
        if (child.Wait(timeout_ms) != WAIT_OBJECT_0) {
            run.timed_out = true;
        }
        // Whatever the program left running goes with it, so that nothing it started can hold
        // the output open past the run.
        child.Terminate(1, kTerminationWaitMs);
        child.GetExitCode(run.exit_code);
    }
    input_writer.join();
    output_reader.join();
    error_reader.join();
    return run;
}

std::filesystem::path BinaryDirectory() {
    return GetExecutableDirectory();
}

std::filesystem::path ProgramPath() {
    return BinaryDirectory() / L"Tallowgate.exe";
}

}  // namespace terminal_collector::testing
