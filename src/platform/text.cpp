/*
 * Converts between wide and narrow text one unit at a time, with no code page involved.
 */
#include "platform/text.h"

namespace terminal_collector {

bool NarrowAscii(const std::wstring& text, std::string& narrow) {
    std::string result;
    result.reserve(text.size());
    for (const wchar_t unit : text) {
        if (static_cast<unsigned int>(unit) > 127u) {
            return false;
        }
        result.push_back(static_cast<char>(unit));
    }
    // The result is built aside and moved in only after every unit has passed, so narrow is left
    // untouched on failure.
    narrow = std::move(result);
    return true;
}

std::wstring WidenBytes(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (const char byte : text) {
        // The byte is made unsigned first, so for example byte 0xE9 becomes unit 0xE9 rather than
        // a sign-extended value.
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
    }
    return wide;
}

}  // namespace terminal_collector
