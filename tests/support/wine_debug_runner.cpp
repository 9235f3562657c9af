/*
 * Runs a Windows program under Wine through a Unix shell with WINEDEBUG set, redirecting its
 * standard input, output and error to per-run scratch files under /tmp, and reads them back once a
 * done file appears. ScratchFiles names the four files and removes them on destruction.
 * RunWithWineDebug runs the shell in the foreground and then polls for the done file.
 * StartedWineDebugRun backgrounds the shell, takes over the file names, and collects the result in
 * Wait by the same polling.
 */
#include "support/wine_debug_runner.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/process_runner.h"

namespace terminal_collector::testing {
namespace {

namespace fs = std::filesystem;

// Files live in the Unix /tmp, which the prefix maps to Z:\tmp.
struct ScratchFiles {
    ScratchFiles() {
        // The process id plus a shared atomic counter keeps names apart between concurrent runs in
        // this process and between test processes sharing /tmp.
        static std::atomic<unsigned> counter{0};
        const std::wstring stem =
            L"tallowgate-winedebug-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
        // The order fixes the indices used everywhere: 0 input, 1 output, 2 error, 3 done, passed
        // to the script as $1 to $4.
        for (const wchar_t* suffix : {L".in", L".out", L".err", L".done"}) {
            names.push_back(stem + suffix);
        }
    }
    ~ScratchFiles() {
        for (const std::wstring& name : names) {
            std::error_code ignored;
            // The error_code overload keeps a missing file, such as a done file never written,
            // from throwing out of the destructor.
            fs::remove(WindowsPath(name), ignored);
        }
    }
    static fs::path WindowsPath(const std::wstring& name) { return fs::path(L"Z:\\tmp") / name; }
    static std::wstring UnixPath(const std::wstring& name) { return L"/tmp/" + name; }

    std::vector<std::wstring> names;  // input, output, error, done
};

std::string ReadWholeFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // A file that cannot be opened yields an empty string rather than an error.
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The exit code lands in the done file last, renamed into place once complete.
constexpr wchar_t kScript[] =
    L"in=$1; out=$2; err=$3; done=$4; secs=$5; shift 5; "
    L"timeout -s KILL \"$secs\" wine \"$@\" <\"$in\" >\"$out\" 2>\"$err\"; "
    L"echo $? >\"$done.part\"; mv \"$done.part\" \"$done\"";

}  // namespace

WineDebugRun RunWithWineDebug(const fs::path& program, const std::vector<std::wstring>& arguments,
                              const std::wstring& wine_debug, const std::string& standard_input, DWORD timeout_ms) {
    WineDebugRun run;
    const ScratchFiles files;
    // The temporary stream is closed at the end of this statement, so the whole input is on disk
    // before the shell starts.
    std::ofstream(ScratchFiles::WindowsPath(files.names[0]), std::ios::binary) << standard_input;

    // Rounds up to whole seconds for timeout(1), so 1500 ms becomes 2 s.
    const DWORD timeout_seconds = (timeout_ms + 999) / 1000;
    // "sh" becomes $0, so the four paths are $1 to $4 and the seconds are $5; after shift 5, "$@"
    // is the program and its arguments.
    std::vector<std::wstring> shell_arguments = {L"-c", kScript, L"sh"};
    for (const std::wstring& name : files.names) {
        shell_arguments.push_back(ScratchFiles::UnixPath(name));
    }
    shell_arguments.push_back(std::to_wstring(timeout_seconds));
    shell_arguments.push_back(program.native());
    shell_arguments.insert(shell_arguments.end(), arguments.begin(), arguments.end());
    // The shell's own return is not a reliable end of the run; the done file is.
    RunProcess(L"Z:\\bin\\sh", shell_arguments, {}, timeout_ms + 10000, {{L"WINEDEBUG", wine_debug}});

    const fs::path done = ScratchFiles::WindowsPath(files.names[3]);
    // Allows 10 s beyond the program's own limit for timeout to kill it and the script to write
    // the done file.
    const ULONGLONG give_up = ::GetTickCount64() + timeout_ms + 10000;
    while (!fs::exists(done) && ::GetTickCount64() < give_up) {
        ::Sleep(20);
    }
    // Without a done file the result keeps started false and all other fields at their defaults.
    if (!fs::exists(done)) {
        return run;
    }
    run.started = true;
    // The script's rename means an existing done file is already complete and holds the status
    // echoed by the shell.
    std::istringstream(ReadWholeFile(done)) >> run.exit_code;
    // timeout(1) reports 137 for a program it had to kill.
    run.timed_out = run.exit_code == 137;
    run.standard_output = ReadWholeFile(ScratchFiles::WindowsPath(files.names[1]));
    run.debug_output = ReadWholeFile(ScratchFiles::WindowsPath(files.names[2]));
    return run;
}

namespace {

// The same run in the background: the shell returns at once, detached from the pipes that
// RunProcess gives it, and the done file still marks the end.
constexpr wchar_t kBackgroundScript[] =
    L"in=$1; out=$2; err=$3; done=$4; secs=$5; shift 5; "
    L"{ timeout -s KILL \"$secs\" wine \"$@\" <\"$in\" >\"$out\" 2>\"$err\"; "
    L"echo $? >\"$done.part\"; mv \"$done.part\" \"$done\"; } </dev/null >/dev/null 2>&1 &";

}  // namespace

StartedWineDebugRun::StartedWineDebugRun(const fs::path& program, const std::vector<std::wstring>& arguments,
                                         const std::wstring& wine_debug, DWORD timeout_ms) {
    ScratchFiles files;
    // After the swap the local ScratchFiles holds no names, so its destructor removes nothing.
    std::swap(names_, files.names);  // this object removes them from now on
    // Creates an empty input file, since redirecting from a missing file would make the shell skip
    // wine; the program then reads end-of-file at once.
    std::ofstream(ScratchFiles::WindowsPath(names_[0]), std::ios::binary).flush();

    const DWORD timeout_seconds = (timeout_ms + 999) / 1000;
    std::vector<std::wstring> shell_arguments = {L"-c", kBackgroundScript, L"sh"};
    for (const std::wstring& name : names_) {
        shell_arguments.push_back(ScratchFiles::UnixPath(name));
    }
    shell_arguments.push_back(std::to_wstring(timeout_seconds));
    shell_arguments.push_back(program.native());
    shell_arguments.insert(shell_arguments.end(), arguments.begin(), arguments.end());
    // This returns as soon as the shell has backgrounded the group, so 30 s bounds only the
    // launch.
    RunProcess(L"Z:\\bin\\sh", shell_arguments, {}, 30000, {{L"WINEDEBUG", wine_debug}});
    // The deadline is counted from the shell's return, with the same 10 s margin as the foreground
    // run.
    give_up_ = ::GetTickCount64() + timeout_ms + 10000;
}

StartedWineDebugRun::~StartedWineDebugRun() {
    for (const std::wstring& name : names_) {
        std::error_code ignored;
        fs::remove(ScratchFiles::WindowsPath(name), ignored);
    }
}

WineDebugRun StartedWineDebugRun::Wait() {
    WineDebugRun run;
    const fs::path done = ScratchFiles::WindowsPath(names_[3]);
    // Repeated calls give the same result, because the files stay until this object is destroyed.
    while (!fs::exists(done) && ::GetTickCount64() < give_up_) {
        ::Sleep(20);
    }
    if (!fs::exists(done)) {
        return run;
    }
    run.started = true;
    std::istringstream(ReadWholeFile(done)) >> run.exit_code;
    // 137 is 128 plus SIGKILL's number 9.
    run.timed_out = run.exit_code == 137;
    run.standard_output = ReadWholeFile(ScratchFiles::WindowsPath(names_[1]));
    run.debug_output = ReadWholeFile(ScratchFiles::WindowsPath(names_[2]));
    return run;
}

}  // namespace terminal_collector::testing
