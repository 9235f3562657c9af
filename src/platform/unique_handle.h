#pragma once

// Owners of kernel handles and of memory that Windows hands over for LocalFree.

#include <windows.h>

#include "platform/unique_resource.h"

namespace terminal_collector {

struct KernelHandleTraits {
    using Value = HANDLE;
    static inline const Value kEmpty = nullptr;
    static bool IsValid(Value value) noexcept { return value != nullptr && value != INVALID_HANDLE_VALUE; }
    static void Close(Value value) noexcept { ::CloseHandle(value); }
};

// Closes a kernel handle unless it is null or INVALID_HANDLE_VALUE.
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// Frees memory that a Windows call handed over for release with LocalFree.
using LocalMemoryHolder = UniqueResource<NullableResourceTraits<HLOCAL, &::LocalFree>>;

}  // namespace terminal_collector
