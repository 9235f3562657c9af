#include "service/private_reply_channel.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace terminal_collector {
namespace {

constexpr int kStandardOutputDescriptor = 1;

UniqueHandle OpenNulForWriting(std::uint32_t& windows_error) {
    // Inheritable on purpose: a child started with inheritance gets a harmless output.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        windows_error = ::GetLastError();
    }
    return nul;
}

// Points the C runtime's descriptor 1 (and so stdout) at a NUL handle of its own.
bool PointRuntimeOutputAt(HANDLE nul, std::uint32_t& windows_error) {
    UniqueHandle copy;
    if (!::DuplicateHandle(::GetCurrentProcess(), nul, ::GetCurrentProcess(), copy.Put(), 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        windows_error = ::GetLastError();
        return false;
    }
    // The C runtime keeps the error of a Windows call that failed under it in _doserrno, and
    // leaves it 0 where it failed on its own (no free descriptor).
    _doserrno = 0;
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy.Get()), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        windows_error = static_cast<std::uint32_t>(_doserrno);
        return false;
    }
    // The descriptor owns the handle now and closes it with itself.
    static_cast<void>(copy.Detach());
    std::fflush(stdout);
    _doserrno = 0;
    const int duplicated = ::_dup2(descriptor, kStandardOutputDescriptor);
    const auto dup_error = static_cast<std::uint32_t>(_doserrno);
    ::_close(descriptor);
    if (duplicated != 0) {
        windows_error = dup_error;
        return false;
    }
    return true;
}

}  // namespace

UniqueHandle TakeStandardOutputPrivately(std::uint32_t& windows_error) {
    windows_error = 0;
    const HANDLE inherited = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (inherited == INVALID_HANDLE_VALUE) {
        windows_error = ::GetLastError();
        return UniqueHandle();
    }
    if (inherited == nullptr) {
        return UniqueHandle();  // started without a standard output: nothing to reply on
    }
    // Until it is closed below, the original must not reach a child.
    if (!::SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, 0)) {
        windows_error = ::GetLastError();
        return UniqueHandle();
    }
    UniqueHandle reply;
    if (!::DuplicateHandle(::GetCurrentProcess(), inherited, ::GetCurrentProcess(), reply.Put(), 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        windows_error = ::GetLastError();
        return UniqueHandle();
    }
    // Redirecting descriptor 1 closes the handle it held; any other copy is closed here, so
    // that no second way into the reply stream is left open.
    const bool runtime_owned_inherited = ::_get_osfhandle(kStandardOutputDescriptor) ==
                                         reinterpret_cast<intptr_t>(inherited);
    UniqueHandle nul = OpenNulForWriting(windows_error);
    if (!nul || !PointRuntimeOutputAt(nul.Get(), windows_error)) {
        return UniqueHandle();
    }
    // The Windows standard output slot keeps the NUL handle for the rest of the process.
    if (!::SetStdHandle(STD_OUTPUT_HANDLE, nul.Get())) {
        windows_error = ::GetLastError();
        return UniqueHandle();
    }
    static_cast<void>(nul.Detach());
    if (!runtime_owned_inherited) {
        ::CloseHandle(inherited);
    }
    return reply;
}

}  // namespace terminal_collector
