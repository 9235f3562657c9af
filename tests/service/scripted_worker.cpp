/*
 * The test executable doubles as a scripted collect worker. main hands the id after the worker
 * prefix in the first argument to RunScriptedWorker, sleeps forever for the hold-output argument,
 * and otherwise runs the tests. RunScriptedWorker takes its scenario from the name of the
 * directory holding the executable; PlaceScriptedWorker creates that directory by linking or
 * copying the executable under a root. Each scenario writes frames from EncodeFrame or raw bytes
 * to standard output, exits with a set code, crashes, hangs or reports how it was started.
 */
#include "scripted_worker.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "protocol/frame_codec.h"

namespace terminal_collector::testing {
namespace {

// WriteFile may accept fewer bytes than asked, so the loop advances by what was written; on a
// failed write it stops and the rest is never sent.
void WriteBytes(const std::string& bytes) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset), &written, nullptr)) {
            return;
        }
        offset += written;
    }
}

void WriteFrame(const std::string& payload) {
    const std::vector<std::uint8_t> frame = EncodeFrame(payload);
    WriteBytes(std::string(frame.begin(), frame.end()));
}

// The version is pasted in raw, so "1", "1.0" and "\"1\"" yield a number, a float and a string.
// The rest must start with a comma.
std::string Envelope(const std::string& version, const std::string& id, const std::string& rest) {
    return R"({"protocol_version":)" + version + R"(,"request_id":")" + id + "\"" + rest + "}";
}

// Only a to f are raised, which is enough for the hex digits of an id: "0f8fad5b" becomes
// "0F8FAD5B".
std::string Uppercase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A success reply padded so that its frame is exactly the largest one.
std::string LargestPayload(const std::string& id) {
    const std::string prefix = R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{"padding":")";
    const std::string suffix = "\"}}";
    // The padding is kMaxFramePayload minus prefix and suffix, so the whole payload is exactly
    // kMaxFramePayload bytes.
    return prefix + std::string(kMaxFramePayload - prefix.size() - suffix.size(), 'p') + suffix;
}

void StartOutputHolder() {
    // CreateProcessW may write into its command line, so it gets this mutable wstring buffer
    // rather than a literal.
    std::wstring command_line = L"\"" + GetExecutablePath().native() + L"\" --hold-output";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    // Inherits this worker's standard output, and so keeps the supervisor's pipe open.
    if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                         &created)) {
        ::CloseHandle(created.hThread);
        ::CloseHandle(created.hProcess);
    }
}

// Tells a test that waits on RunningEventName(id) that the worker runs.
void SignalRunning(const std::string& id) {
    // OpenEventW only opens an existing event, so when no test created it, nothing is signalled
    // and nothing fails.
    const HANDLE running = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, RunningEventName(id).c_str());
    if (running != nullptr) {
        ::SetEvent(running);
        ::CloseHandle(running);
    }
}

}  // namespace

std::filesystem::path PlaceScriptedWorker(const std::filesystem::path& root, const std::wstring& scenario,
                                          const std::wstring& file_name) {
    namespace fs = std::filesystem;
    const fs::path directory = root / scenario;
    const fs::path worker = directory / file_name;
    std::error_code error;
    // The error_code overloads keep filesystem failures from throwing; any failure ends in an
    // empty path.
    fs::create_directories(directory, error);
    if (error) {
        return {};
    }
    // An existing placement is returned as is, so repeated calls for one scenario share a single
    // file.
    if (fs::exists(worker, error)) {
        return worker;
    }
    // A hard link is tried first; if it fails, the error is cleared so a successful copy counts as
    // success.
    fs::create_hard_link(GetExecutablePath(), worker, error);
    if (error) {
        error.clear();
        fs::copy_file(GetExecutablePath(), worker, error);
    }
    return error ? fs::path() : worker;
}

std::wstring RunningEventName(const std::string& request_id) {
    // Each char is widened one by one, which keeps only ASCII ids unchanged.
    return L"Local\\tallowgate-scripted-worker-" + std::wstring(request_id.begin(), request_id.end());
}

std::string ScriptedSuccessPayload(const std::string& request_id) {
    return Envelope("1", request_id, R"(,"ok":true,"result":{"payload_length":0})");
}

int RunScriptedWorker(const std::string& id) {
    // A placed worker lies in <root>/<scenario>/, and its root is named after kPlacedWorkersPrefix;
    // the test executable where it was built reports what it was given.
    const std::filesystem::path directory = GetExecutableDirectory();
    // For example, ...\tallowgate-scripted-workers-x\valid\scripted-worker.exe has a parent
    // directory with the prefix, so the scenario is "valid".
    const bool placed = directory.parent_path().filename().native().starts_with(kPlacedWorkersPrefix);
    const std::wstring scenario = placed ? directory.filename().native() : L"report";
    const std::string incomplete =
        Envelope("1", id, R"(,"ok":false,"error":{"code":"COLLECT_FAILED","message":"m"},"result":{"return_code":5})");

    if (scenario == L"valid")
        WriteFrame(ScriptedSuccessPayload(id));
    else if (scenario == L"incomplete")
        WriteFrame(incomplete);
    else if (scenario == L"largest")
        WriteFrame(LargestPayload(id));
    else if (scenario == L"largest_and_a_byte") {
        // One byte past a frame of the largest size.
        WriteFrame(LargestPayload(id));
        WriteBytes("x");
    } else if (scenario == L"flood")
        WriteBytes(std::string(300000, 'f'));
    else if (scenario == L"nothing") {
    } else if (scenario == L"two_frames") {
        // Two complete frames where only one reply is expected.
        WriteFrame(ScriptedSuccessPayload(id));
        WriteFrame(ScriptedSuccessPayload(id));
    } else if (scenario == L"not_json")
        WriteFrame("{not json");
    else if (scenario == L"other_id")
        WriteFrame(ScriptedSuccessPayload("00000000-0000-4000-8000-000000000000"));
    else if (scenario == L"upper_case_id")
        WriteFrame(ScriptedSuccessPayload(Uppercase(id)));
    else if (scenario == L"float_version")
        WriteFrame(Envelope("1.0", id, R"(,"ok":true,"result":{})"));
    else if (scenario == L"string_version")
        WriteFrame(Envelope("\"1\"", id, R"(,"ok":true,"result":{})"));
    else if (scenario == L"ok_string")
        WriteFrame(Envelope("1", id, R"(,"ok":"true","result":{})"));
    else if (scenario == L"ok_without_result")
        WriteFrame(Envelope("1", id, R"(,"ok":true)"));
    else if (scenario == L"result_not_object")
        WriteFrame(Envelope("1", id, R"(,"ok":true,"result":[])"));
    else if (scenario == L"code_not_string")
        WriteFrame(Envelope("1", id, R"(,"ok":false,"error":{"code":7,"message":"m"})"));
    else if (scenario == L"error_without_message")
        WriteFrame(Envelope("1", id, R"(,"ok":false,"error":{"code":"X"})"));
    else if (scenario == L"exit5")
        return 5;
    else if (scenario == L"exit64")
        return 64;
    else if (scenario == L"valid_then_exit3") {
        // A valid reply followed by a nonzero exit code.
        WriteFrame(ScriptedSuccessPayload(id));
        return 3;
    } else if (scenario == L"crash") {
        *static_cast<volatile int*>(nullptr) = 1;
    } else if (scenario == L"hang") {
        // The signal comes before the endless sleep, so a waiting test knows the worker is already
        // running.
        SignalRunning(id);
        ::Sleep(INFINITE);
    } else if (scenario == L"holder") {
        // The holder is started before the frame is written, so the inherited output stays open
        // after this worker exits.
        StartOutputHolder();
        WriteFrame(ScriptedSuccessPayload(id));
    } else if (scenario == L"report") {
        // What the worker was given: its command line, its current directory and whether it runs
        // in a job.
        BOOL in_job = FALSE;
        ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
        std::string command_line;
        // Each UTF-16 unit is cut to one char, which keeps only ASCII text intact.
        for (const wchar_t* unit = ::GetCommandLineW(); *unit != 0; ++unit)
            command_line.push_back(static_cast<char>(*unit));
        const std::filesystem::path current = std::filesystem::current_path();
        std::string directory;
        for (const wchar_t unit : current.native()) directory.push_back(static_cast<char>(unit));
        std::string escaped;
        // Quotes and backslashes are escaped so the text fits inside a JSON string.
        for (const char c : command_line) {
            if (c == '"' || c == '\\') escaped.push_back('\\');
            escaped.push_back(c);
        }
        std::string escaped_directory;
        for (const char c : directory) {
            if (c == '"' || c == '\\') escaped_directory.push_back('\\');
            escaped_directory.push_back(c);
        }
        WriteFrame(Envelope("1", id,
                            R"(,"ok":true,"result":{"command_line":")" + escaped + R"(","directory":")" +
                                escaped_directory + R"(","in_job":)" + (in_job ? "true" : "false") + "}"));
    } else {
        return kUnknownScenarioExitCode;  // a misspelt scenario must not pass for a real one
    }
    return 0;
}

}  // namespace terminal_collector::testing

int main(int argc, char** argv) {
    constexpr char kWorkerPrefix[] = "--internal-collect-worker=";
    // Comparing sizeof minus one chars matches the prefix without its terminator;
    // "--internal-collect-worker=abc" yields the id "abc".
    if (argc >= 2 && std::strncmp(argv[1], kWorkerPrefix, sizeof kWorkerPrefix - 1) == 0) {
        return terminal_collector::testing::RunScriptedWorker(argv[1] + sizeof kWorkerPrefix - 1);
    }
    // An output holder just sleeps, keeping the standard output it inherited open.
    if (argc >= 2 && std::strcmp(argv[1], terminal_collector::testing::kHoldOutputArgument) == 0) {
        ::Sleep(INFINITE);
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Only a process started without either special argument runs the tests.
    return RUN_ALL_TESTS();
}
