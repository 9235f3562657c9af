/*
 * Starts a child process directly inside a new job whose closing kills everything in it, and
 * restricts its inherited handles to an explicit list. LaunchInJob creates the job and builds an
 * attribute list holding the job and the deduplicated handles. It then calls CreateProcessW with
 * an extended startup block. On success the job and the process information move into a
 * JobProcess, whose Wait, GetExitCode and Terminate act on them. On any failure the scoped owners
 * close the job and free the list.
 */
#include "platform/process_launcher.h"

#include <algorithm>

namespace terminal_collector {
namespace {

// Owner of a process-thread attribute list on the process heap. The list is deleted only
// when it was initialised; the memory is freed in any case.
class ProcThreadAttributeList {
public:
    ProcThreadAttributeList() = default;
    ~ProcThreadAttributeList() {
        if (initialized_) {
            ::DeleteProcThreadAttributeList(list_);
        }
        if (list_ != nullptr) {
            ::HeapFree(::GetProcessHeap(), 0, list_);
        }
    }
    ProcThreadAttributeList(const ProcThreadAttributeList&) = delete;
    ProcThreadAttributeList& operator=(const ProcThreadAttributeList&) = delete;

    bool Initialize(DWORD attribute_count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
        if (size == 0) {
            return false;
        }
        list_ = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
        // HeapAlloc does not set a last error on failure, so one is set here for the caller to
        // read.
        if (list_ == nullptr) {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        // If initialisation fails, initialized_ stays false and the destructor only frees the
        // memory.
        if (!::InitializeProcThreadAttributeList(list_, attribute_count, 0, &size)) {
            return false;
        }
        initialized_ = true;
        return true;
    }

    // The value must stay in place until the process has been created.
    bool Update(DWORD_PTR attribute, void* value, SIZE_T size) {
        // The list keeps the pointer, not a copy, which is why LaunchInJob keeps jobs and
        // inherited alive until CreateProcessW returns.
        return ::UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr) != 0;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialized_ = false;
};

UniqueHandle CreateKillOnCloseJob() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // When the last handle to the job closes, every process in it is terminated.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // Reset closes the job, but UniqueResource restores the last error, so the caller still
        // reads the SetInformationJobObject error.
        job.Reset();
    }
    return job;
}

// The standard handles first, then the others; each once, as the list may not repeat one.
std::vector<HANDLE> InheritedHandles(const LaunchOptions& options) {
    std::vector<HANDLE> handles;
    const auto add = [&](HANDLE handle) {
        // Null and invalid handles are skipped. If stdout and stderr are the same pipe handle, it
        // is listed once.
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
            std::find(handles.begin(), handles.end(), handle) == handles.end()) {
            handles.push_back(handle);
        }
    };
    add(options.stdin_handle);
    add(options.stdout_handle);
    add(options.stderr_handle);
    for (const HANDLE handle : options.handles_to_inherit) {
        add(handle);
    }
    return handles;
}

}  // namespace

DWORD JobProcess::Wait(DWORD timeout_ms, HANDLE also_wait_for) const {
    // The process comes first, so an exit and a signal at once count as the exit.
    const HANDLE waits[2] = {information_.process_handle(), also_wait_for};
    // The second slot is counted only when also_wait_for is set. With bWaitAll FALSE, the lowest
    // signalled index is returned.
    return ::WaitForMultipleObjects(also_wait_for != nullptr ? 2 : 1, waits, FALSE, timeout_ms);
}

bool JobProcess::GetExitCode(DWORD& exit_code) const {
    // The system reports STILL_ACTIVE for a running process, so that value is treated as no exit
    // code yet.
    return ::GetExitCodeProcess(information_.process_handle(), &exit_code) && exit_code != STILL_ACTIVE;
}

bool JobProcess::Terminate(UINT exit_code, DWORD wait_ms) const {
    // The whole job is killed first; TerminateProcess is tried only when the job refuses.
    if (!::TerminateJobObject(job_.Get(), exit_code) && !::TerminateProcess(information_.process_handle(), exit_code)) {
        return false;
    }
    // A timeout or a failed wait gives false, even though the kill was issued.
    return ::WaitForSingleObject(information_.process_handle(), wait_ms) == WAIT_OBJECT_0;
}

bool LaunchInJob(const LaunchOptions& options, JobProcess& launched, std::uint32_t& windows_error) {
    windows_error = 0;
    // The last error is read at once, and ERROR_GEN_FAILURE stands in when it is 0, so a failure
    // never reports success.
    const auto fail = [&windows_error] {
        windows_error = ::GetLastError();
        if (windows_error == 0) {
            windows_error = ERROR_GEN_FAILURE;
        }
        return false;
    };
    UniqueHandle job = CreateKillOnCloseJob();
    if (!job) {
        return fail();
    }
    std::vector<HANDLE> inherited = InheritedHandles(options);
    HANDLE jobs[1] = {job.Get()};
    // Created inside the job: there is no moment in which the child runs, or starts another
    // process, outside it, and so no need to start it suspended and assign it afterwards.
    ProcThreadAttributeList attributes;
    // The job list always needs one attribute and the handle list a second. For example, with no
    // handles to inherit the count is 1 and no handle list is added.
    if (!attributes.Initialize(inherited.empty() ? 1 : 2) ||
        !attributes.Update(PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs) ||
        (!inherited.empty() &&
         !attributes.Update(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(), inherited.size() * sizeof(HANDLE)))) {
        return fail();
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // Standard handles are used only when at least one is set, and the unset ones are passed as
    // null.
    if (options.stdin_handle != nullptr || options.stdout_handle != nullptr || options.stderr_handle != nullptr) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = options.stdin_handle;
        startup.StartupInfo.hStdOutput = options.stdout_handle;
        startup.StartupInfo.hStdError = options.stderr_handle;
    }
    startup.lpAttributeList = attributes.Get();

    // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> command_buffer(options.command_line.begin(), options.command_line.end());
    command_buffer.push_back(L'\0');
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (options.no_console_window) {
        flags |= CREATE_NO_WINDOW;
    }
    // The block is made of wchar_t, so the Unicode flag must accompany it.
    if (!options.environment_block.empty()) {
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION created{};
    // Inheritance is switched on only when there is a handle list; with the list attribute, only
    // the listed handles reach the child.
    if (!::CreateProcessW(options.application.empty() ? nullptr : options.application.c_str(), command_buffer.data(),
                          nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                          options.environment_block.empty() ? nullptr
                                                            : const_cast<wchar_t*>(options.environment_block.data()),
                          options.current_directory.empty() ? nullptr : options.current_directory.c_str(),
                          &startup.StartupInfo, &created)) {
        return fail();
    }
    // launched is overwritten only on success, and it keeps the thread handle along with the
    // process handle.
    launched = JobProcess(std::move(job), ScopedProcessInformation(created));
    return true;
}

}  // namespace terminal_collector
