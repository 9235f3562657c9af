#include "support/event_log_capture.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

namespace terminal_collector::testing {
namespace {

struct DebugLine {
    std::string thread;
    std::string level;
    std::string channel;
    std::string function;
    std::string message;
};

// "0024:trace:eventlog:ReportEventW message" (Wine may prefix a process id: "0020:0024:...").
bool SplitDebugLine(const std::string& line, DebugLine& parsed) {
    static const char* const kLevels[] = {":trace:", ":warn:", ":err:", ":fixme:"};
    // The earliest tag wins: the message itself may contain one of them.
    std::size_t at = std::string::npos;
    std::string tag;
    for (const char* level : kLevels) {
        const std::size_t found = line.find(level);
        // Requiring found > 0 rejects a tag at the very start, because a thread prefix must come
        // before it.
        if (found != std::string::npos && found > 0 && (at == std::string::npos || found < at)) {
            at = found;
            tag = level;
        }
    }
    if (at == std::string::npos) {
        return false;
    }
    const std::size_t channel_start = at + tag.size();
    const std::size_t channel_end = line.find(':', channel_start);
    if (channel_end == std::string::npos) {
        return false;
    }
    const std::size_t function_end = line.find(' ', channel_end + 1);
    if (function_end == std::string::npos) {
        return false;
    }
    // With a process prefix, the thread key is the whole "0020:0024", so equal thread ids in
    // different processes stay apart.
    parsed.thread = line.substr(0, at);
    // Strips the colons around the tag: ":trace:" becomes "trace"; the example line gives channel
    // "eventlog", function "ReportEventW" and message "message".
    parsed.level = tag.substr(1, tag.size() - 2);
    parsed.channel = line.substr(channel_start, channel_end - channel_start);
    parsed.function = line.substr(channel_end + 1, function_end - channel_end - 1);
    parsed.message = line.substr(function_end + 1);
    return true;
}

// Undoes Wine's debugstr_w: L"..." with \n \r \t \" \\ and \hhhh for other units.
bool UnquoteWide(const std::string& quoted, std::wstring& text, bool& truncated) {
    // The shortest string accepted is L"" (three characters); anything without the L" prefix is
    // not a wide debug string.
    if (quoted.size() < 3 || quoted.compare(0, 2, "L\"") != 0) {
        return false;
    }
    text.clear();
    std::size_t index = 2;
    while (index < quoted.size()) {
        const char unit = quoted[index];
        if (unit == '"') {
            // The text ends at the first unescaped quote, and truncated records whether "..."
            // follows it.
            truncated = quoted.compare(index + 1, 3, "...") == 0;
            return true;
        }
        if (unit != '\\') {
            // Each other byte becomes one code unit, so bytes above 0x7F map to units 0x80 to
            // 0xFF.
            text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(unit)));
            ++index;
            continue;
        }
        if (index + 1 >= quoted.size()) {
            return false;
        }
        // Wine's one-character escapes; anything else is a \xXXXX code unit.
        constexpr std::string_view kEscapes = "nrt\"\\";
        constexpr std::wstring_view kEscaped = L"\n\r\t\"\\";
        if (const std::size_t which = kEscapes.find(quoted[index + 1]); which != std::string_view::npos) {
            text.push_back(kEscaped[which]);
            index += 2;
            continue;
        }
        // A code-unit escape needs the backslash plus four hex digits, so at least five characters
        // must remain.
        if (index + 5 > quoted.size()) {
            return false;
        }
        const std::string hex = quoted.substr(index + 1, 4);
        char* end = nullptr;
        const unsigned long value = std::strtoul(hex.c_str(), &end, 16);
        // strtoul must consume all four digits, so "\00e9" gives unit 0xE9, while a short or
        // non-hex group fails the whole string.
        if (end != hex.c_str() + 4) {
            return false;
        }
        text.push_back(static_cast<wchar_t>(value));
        index += 5;
    }
    // Running out of input before a closing quote counts as a malformed string.
    return false;
}

// "(handle,0x0004,0x0000,0x00001000,sid,0x0001,0x00000000,strings,data): stub"
bool ParseParameters(const std::string& message, CapturedEvent& event) {
    if (message.empty() || message[0] != '(') {
        return false;
    }
    std::vector<std::string> fields;
    // When the message has no ')', find returns npos and the rest of the message after '(' is
    // taken.
    std::stringstream stream(message.substr(1, message.find(')') - 1));
    for (std::string field; std::getline(stream, field, ',');) {
        fields.push_back(field);
    }
    // Exactly nine fields, as in the example; fields 1, 2, 3, 5 and 6 are read, while the handle,
    // SID, strings and data pointers are ignored.
    if (fields.size() != 9) {
        return false;
    }
    // A field that is not hex yields 0, since strtoul returns 0 when it converts nothing.
    auto hex = [](const std::string& field) { return std::strtoul(field.c_str(), nullptr, 16); };
    event.event_type = static_cast<std::uint16_t>(hex(fields[1]));
    event.category = static_cast<std::uint16_t>(hex(fields[2]));
    event.event_id = static_cast<std::uint32_t>(hex(fields[3]));
    event.string_count = static_cast<std::uint16_t>(hex(fields[5]));
    event.data_size = static_cast<std::uint32_t>(hex(fields[6]));
    event.has_parameters = true;
    return true;
}

}  // namespace

std::vector<CapturedEvent> ParseEventLogLines(const std::string& standard_error) {
    std::vector<CapturedEvent> events;
    // The parameter line precedes the text lines of the same call on the same thread.
    std::map<std::string, CapturedEvent> pending_parameters;
    std::stringstream stream(standard_error);
    for (std::string line; std::getline(stream, line);) {
        // Drops the carriage return that a CRLF line ending leaves behind.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        DebugLine parsed;
        if (!SplitDebugLine(line, parsed) || parsed.function != "ReportEventW") {
            continue;
        }
        if (parsed.channel == "advapi" && parsed.level == "fixme") {
            CapturedEvent parameters;
            if (ParseParameters(parsed.message, parameters)) {
                pending_parameters[parsed.thread] = parameters;
            }
            continue;
        }
        if (parsed.channel != "eventlog") {
            continue;
        }
        CapturedEvent event;
        const auto found = pending_parameters.find(parsed.thread);
        if (found != pending_parameters.end()) {
            // Without parameters seen on this thread, the event keeps CapturedEvent's default
            // fields.
            event = found->second;
        }
        event.level = parsed.level;
        // Text lines whose message is not a well-formed quoted wide string are dropped.
        if (UnquoteWide(parsed.message, event.text, event.truncated)) {
            events.push_back(event);
        }
    }
    return events;
}

std::vector<CapturedEvent> EventsStartingWith(const std::vector<CapturedEvent>& events, const std::wstring& prefix) {
    std::vector<CapturedEvent> matching;
    for (const CapturedEvent& event : events) {
        // Texts shorter than the prefix never match, and an empty prefix matches every event.
        if (event.text.compare(0, prefix.size(), prefix) == 0) {
            matching.push_back(event);
        }
    }
    return matching;
}

}  // namespace terminal_collector::testing
