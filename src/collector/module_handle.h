#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace terminal_collector {

// A module loaded with LoadLibraryExW, freed exactly once.
using UniqueModule = UniqueResource<NullableResourceTraits<HMODULE, &::FreeLibrary>>;

}  // namespace terminal_collector
