#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace terminal_collector {

// The only protocol version; there is no negotiation.
inline constexpr std::uint32_t kProtocolVersion = 1;

// The program's version text, reported by health and in the service's event-log entries;
// defined in service_version.cpp from the project's version.
extern const char* const kServiceVersion;

// The privacy policy a console collect must accept and every worker is started with.
inline constexpr char kPrivacyPolicyVersion[] = "20250530";

// Texts joined at compile time, so that a message naming a fact written here need not repeat it.
template <std::size_t... Sizes>
constexpr std::array<char, (Sizes + ...) - sizeof...(Sizes) + 1> JoinTexts(const char (&... parts)[Sizes]) {
    std::array<char, (Sizes + ...) - sizeof...(Sizes) + 1> joined{};
    std::size_t at = 0;
    const auto append = [&joined, &at](const char* part, std::size_t size) {
        for (std::size_t index = 0; index + 1 < size; ++index) {
            joined[at++] = part[index];
        }
    };
    (append(parts, Sizes), ...);
    return joined;
}

}  // namespace terminal_collector
