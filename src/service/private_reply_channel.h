#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/unique_handle.h"

namespace terminal_collector {

// Takes the worker's standard output away from everything else in the process: the handle the
// supervisor reads becomes private (not inheritable, known only to the caller), and the
// process's standard output, for Windows and for the C runtime, points at NUL from then on. A
// vendor library that prints, or starts a console child that inherits its handles, can then
// no longer put a byte into the reply stream or hold it open.
// Returns the private handle, or an empty one with windows_error the error of the Windows call
// that failed (0 where there was no standard output, or the C runtime failed on its own).
[[nodiscard]] UniqueHandle TakeStandardOutputPrivately(std::uint32_t& windows_error);

}  // namespace terminal_collector
