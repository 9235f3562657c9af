#pragma once

// A process started suspended for a test that needs one younger than itself: it never runs.

#include <windows.h>

#include <filesystem>

#include "platform/unique_handle.h"

namespace terminal_collector::testing {

// Started in the constructor; however the test ends, terminated, waited for (at most 30 s) and
// closed in the destructor.
class SuspendedProcess {
public:
    explicit SuspendedProcess(const std::filesystem::path& program);
    ~SuspendedProcess();
    SuspendedProcess(const SuspendedProcess&) = delete;
    SuspendedProcess& operator=(const SuspendedProcess&) = delete;

    bool started() const { return static_cast<bool>(process_); }
    DWORD start_error() const { return start_error_; }
    DWORD id() const { return id_; }
    HANDLE handle() const { return process_.Get(); }

private:
    UniqueHandle process_;
    UniqueHandle thread_;
    DWORD id_ = 0;
    DWORD start_error_ = 0;
};

}  // namespace terminal_collector::testing
