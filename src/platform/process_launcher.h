#pragma once

// Starts a child process inside a kill-on-close job of its own, handing it exactly the handles
// named, and ends it again within a bounded time.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_handle.h"

namespace terminal_collector {

struct LaunchOptions {
    // The program file; its path also goes to CreateProcessW as the application name, so the
    // command line's first word is never searched for.
    std::filesystem::path application;
    // The whole command line, program name first.
    std::wstring command_line;
    // Empty: the caller's current directory.
    std::filesystem::path current_directory;
    // Standard handles; when any is set, the child gets exactly these three (a null one stays
    // null). Each must be inheritable; they reach the child without being listed below.
    HANDLE stdin_handle = nullptr;
    HANDLE stdout_handle = nullptr;
    HANDLE stderr_handle = nullptr;
    // Further inheritable handles for the child. Nothing else of the caller's is inherited,
    // whatever else is marked inheritable at the time.
    std::vector<HANDLE> handles_to_inherit;
    // A console program gets no console window.
    bool no_console_window = false;
    // "NAME=value" entries, each ended by a 0, and a final 0 (CREATE_UNICODE_ENVIRONMENT);
    // empty: the caller's environment.
    std::vector<wchar_t> environment_block;
};

// Owner of what CreateProcessW hands back: the process and thread handles and the ids.
class ScopedProcessInformation {
public:
    ScopedProcessInformation() = default;
    explicit ScopedProcessInformation(const PROCESS_INFORMATION& information)
        : process_(information.hProcess),
          thread_(information.hThread),
          process_id_(information.dwProcessId),
          thread_id_(information.dwThreadId) {}

    bool IsValid() const { return process_.IsValid(); }
    HANDLE process_handle() const { return process_.Get(); }
    HANDLE thread_handle() const { return thread_.Get(); }
    DWORD process_id() const { return process_id_; }
    DWORD thread_id() const { return thread_id_; }
    UniqueHandle TakeProcessHandle() { return std::move(process_); }

private:
    UniqueHandle process_;
    UniqueHandle thread_;
    DWORD process_id_ = 0;
    DWORD thread_id_ = 0;
};

// A child that was created inside its own job: it has not run a single instruction outside the
// job, so everything it starts belongs to the job too. Destroying this object closes the job,
// which kills whatever still runs in it.
class JobProcess {
public:
    JobProcess() = default;
    JobProcess(UniqueHandle job, ScopedProcessInformation information)
        : job_(std::move(job)), information_(std::move(information)) {}

    bool IsValid() const { return information_.IsValid(); }
    HANDLE process_handle() const { return information_.process_handle(); }
    HANDLE job_handle() const { return job_.Get(); }
    DWORD process_id() const { return information_.process_id(); }

    // Waits for the process to exit, or for also_wait_for (when not null) to be signalled:
    // WAIT_OBJECT_0 for an exit (which wins when both are signalled), WAIT_OBJECT_0 + 1 for
    // the other object, else WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeout_ms, HANDLE also_wait_for = nullptr) const;

    // The exit code; false while the process runs or when it cannot be read.
    bool GetExitCode(DWORD& exit_code) const;

    // Kills everything in the job (the process alone should the job refuse) and waits at most
    // wait_ms for the process to be gone; true once it is. A kill that could not be made is
    // not waited for: closing the job is then what ends the process.
    bool Terminate(UINT exit_code, DWORD wait_ms) const;

private:
    UniqueHandle job_;
    ScopedProcessInformation information_;
};

// Creates a kill-on-close job and the child inside it, running. False with windows_error set
// when any step fails; nothing is left behind then.
[[nodiscard]] bool LaunchInJob(const LaunchOptions& options, JobProcess& launched, std::uint32_t& windows_error);

}  // namespace terminal_collector
