/*
 * Makes request ids from a system GUID. The GUID is formatted with braces, the braces are dropped
 * and the rest is lower-cased, with kFallbackRequestId used when a system call fails.
 */
#include "platform/request_id_generator.h"

#include <windows.h>
#include <objbase.h>

#include <cctype>

namespace terminal_collector {

std::string GenerateRequestId() {
    GUID guid{};
    if (FAILED(::CoCreateGuid(&guid))) {
        return kFallbackRequestId;
    }
    // The buffer holds the 38-character braced form plus its terminator.
    wchar_t braced[39] = {};
    if (::StringFromGUID2(guid, braced, 39) == 0) {
        return kFallbackRequestId;
    }
    std::string id;
    id.reserve(36);
    for (const wchar_t* unit = braced; *unit != L'\0'; ++unit) {
        if (*unit == L'{' || *unit == L'}') {
            continue;
        }
        const auto low_byte = static_cast<unsigned char>(*unit & 0xFF);
        id.push_back(static_cast<char>(std::tolower(low_byte)));
    }
    return id;
}

}  // namespace terminal_collector
