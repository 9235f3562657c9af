#pragma once

#include <windows.h>

#include <string>

namespace terminal_collector {

// YYYY-MM-DDTHH:MM:SS.mmmZ of a UTC system time, every part zero-filled.
std::string FormatCollectionTime(const SYSTEMTIME& time);

}  // namespace terminal_collector
