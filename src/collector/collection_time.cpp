/*
 * Formats a UTC system time as a zero-filled timestamp with milliseconds and a trailing Z.
 */
#include "collector/collection_time.h"

#include <cstdio>

namespace terminal_collector {

std::string FormatCollectionTime(const SYSTEMTIME& time) {
    char text[64];
    // Each width is a minimum filled with zeros. Example: month 3 prints as "03" and 7
    // milliseconds as "007".
    const int length = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
                                     static_cast<unsigned>(time.wYear), static_cast<unsigned>(time.wMonth),
                                     static_cast<unsigned>(time.wDay), static_cast<unsigned>(time.wHour),
                                     static_cast<unsigned>(time.wMinute), static_cast<unsigned>(time.wSecond),
                                     static_cast<unsigned>(time.wMilliseconds));
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace terminal_collector
