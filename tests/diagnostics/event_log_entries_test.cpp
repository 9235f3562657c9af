/*
 * Checks the text and event type of each event-log entry builder. Every entry is one line of
 * key=value pairs with numbers in decimal. The type follows a fixed rule per builder: service
 * entries go by windows_error and request entries by result_code. The start-refused entry is
 * always an error, and native-host, refusal and pipe-name entries are always warnings.
 */
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/event_log_entries.h"

namespace terminal_collector {
namespace {

TEST(EventLogEntriesTest, ServiceEntries) {
    struct Case {
        bool started;
        std::uint32_t windows_error;
        const wchar_t* text;
        EventType type;
    };
    // A service start or stop is Information only when windows_error is zero; any other value, up
    // to the 32-bit maximum, makes it Error.
    const Case cases[] = {
        {true, 0, L"event=service_start service_version=0.1.2 windows_error=0", EventType::Information},
        {false, 0, L"event=service_stop service_version=0.1.2 windows_error=0", EventType::Information},
        {false, 1067, L"event=service_stop service_version=0.1.2 windows_error=1067", EventType::Error},
        {true, 4294967295u, L"event=service_start service_version=0.1.2 windows_error=4294967295", EventType::Error},
    };
    for (const Case& c : cases) {
        // started chooses between service_start and service_stop, while service_version is the
        // same 0.1.2 that the health reply reports.
        const EventLogEntry entry = BuildServiceEventEntry(c.started, c.windows_error);
        EXPECT_EQ(entry.text, c.text);
        EXPECT_EQ(entry.type, c.type) << c.text;
    }
}

TEST(EventLogEntriesTest, RequestEntries) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string request_id;
        std::string action;
        std::string result_code;
        std::uint32_t windows_error;
        std::wstring text;
        EventType type;
    };
    // Empty fields still get their key with nothing after the '=', and windows_error is always
    // printed even though it plays no part in the type. With "OK " the trailing space survives,
    // giving two spaces before windows_error.
    const Case cases[] = {
        {id, "health", "OK", 0,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=health result_code=OK windows_error=0",
         EventType::Information},
        // Only exactly "OK" is a success.
        {id, "collect", "ok", 0,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code=ok windows_error=0",
         EventType::Warning},
        {id, "collect", "OK ", 0,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code=OK  windows_error=0",
         EventType::Warning},
        {id, "collect", "", 0,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code= windows_error=0",
         EventType::Warning},
        {id, "collect", "TIMEOUT", 995,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code=TIMEOUT "
         L"windows_error=995",
         EventType::Warning},
        // An OK reply that could not be delivered is still logged by its result code.
        {id, "health", "OK", 121,
         L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=health result_code=OK windows_error=121",
         EventType::Information},
        {"", "invalid", "ORIGIN_DENIED", 0,
         L"event=request request_id= action=invalid result_code=ORIGIN_DENIED windows_error=0", EventType::Warning},
        {"", "", "", 4294967295u, L"event=request request_id= action= result_code= windows_error=4294967295",
         EventType::Warning},
        // Values go in as they are: no quoting, one unit per byte, no UTF-8 decoding.
        {"a b=c", "\xC3\xA9", "X\"Y", 7,
         L"event=request request_id=a b=c action=\x00C3\x00A9 result_code=X\"Y windows_error=7", EventType::Warning},
    };
    for (const Case& c : cases) {
        const EventLogEntry entry = BuildRequestEventEntry(c.request_id, c.action, c.result_code, c.windows_error);
        EXPECT_EQ(entry.text, c.text);
        EXPECT_EQ(entry.type, c.type) << c.text;
    }
}

TEST(EventLogEntriesTest, NativeHostFailureEntries) {
    struct Case {
        std::string result_code;
        std::uint32_t windows_error;
        std::string validation_stage;
        const wchar_t* text;
    };
    // validation_stage is appended only when non-empty, while result_code and windows_error are
    // always written, even when empty or zero.
    const Case cases[] = {
        {"ORIGIN_DENIED", 0, "", L"event=native_host_failure result_code=ORIGIN_DENIED windows_error=0"},
        {"ORIGIN_DENIED", 2148204800u, "parent_authenticode",
         L"event=native_host_failure result_code=ORIGIN_DENIED windows_error=2148204800 "
         L"validation_stage=parent_authenticode"},
        {"SERVICE_UNAVAILABLE", 4294967295u, "",
         L"event=native_host_failure result_code=SERVICE_UNAVAILABLE windows_error=4294967295"},
        {"", 0, "", L"event=native_host_failure result_code= windows_error=0"},
        {"OK", 0, "x", L"event=native_host_failure result_code=OK windows_error=0 validation_stage=x"},
    };
    for (const Case& c : cases) {
        const EventLogEntry entry = BuildNativeHostFailureEntry(c.result_code, c.windows_error, c.validation_stage);
        EXPECT_EQ(entry.text, c.text);
        // A native-host failure is a warning whatever its code.
        EXPECT_EQ(entry.type, EventType::Warning) << c.text;
    }
}

TEST(EventLogEntriesTest, StartRefusedEntries) {
    // The reason and service version are fixed text, only the error number varies, and the entry
    // is always an Error.
    const EventLogEntry entry = BuildStartRefusedEntry(87);
    EXPECT_EQ(entry.text, L"event=start_refused reason=dll_search_restriction service_version=0.1.2 windows_error=87");
    EXPECT_EQ(entry.type, EventType::Error);
}

// The entries that tell an administrator about others' doings are warnings, numbers in decimal.
TEST(EventLogEntriesTest, EntriesAboutOtherProcesses) {
    struct Case {
        EventLogEntry entry;
        const wchar_t* text;
    };
    // The count is printed as a full 64-bit value, up to 18446744073709551615, and process ids as
    // 32-bit values, including 0 for the pipe-name holder.
    const Case cases[] = {
        {BuildRefusalsSuppressedEntry(4990, 1804), L"event=refusals_suppressed count=4990 last_client_process_id=1804"},
        {BuildRefusalsSuppressedEntry(18446744073709551615u, 4294967295u),
         L"event=refusals_suppressed count=18446744073709551615 last_client_process_id=4294967295"},
        {BuildPipeNameHeldEntry(1804), L"event=pipe_name_held holder_process_id=1804"},
        {BuildPipeNameHeldEntry(0), L"event=pipe_name_held holder_process_id=0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.entry.text, c.text);
        EXPECT_EQ(c.entry.type, EventType::Warning) << c.text;
    }
}

}  // namespace
}  // namespace terminal_collector
