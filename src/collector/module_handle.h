#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace terminal_collector {

struct ModuleTraits {
    using Value = HMODULE;
    static inline const Value kEmpty = nullptr;
    static bool IsValid(Value value) noexcept { return value != nullptr; }
    static void Close(Value value) noexcept { ::FreeLibrary(value); }
};

// A module loaded with LoadLibraryExW, freed exactly once.
using UniqueModule = UniqueResource<ModuleTraits>;

}  // namespace terminal_collector
