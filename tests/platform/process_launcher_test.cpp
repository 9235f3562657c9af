/*
 * Tests the job-based process launcher by starting this same test executable as its own child, in
 * roles chosen through the launch-child prefix on the command line. RunLaunchChild carries out
 * those roles: reporting job membership, directory and an environment value; starting a
 * grandchild; setting an inherited event from its numeric handle value; or hanging forever. A
 * child reports over a pipe whose write end the test passes as its standard output, and OutputPipe
 * drains that pipe on a thread of its own. Each test launches through LaunchInJob into a
 * JobProcess, then checks exit codes, output, and whether the whole process tree ends with the
 * job.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launch_child.h"
#include "platform/paths.h"
#include "platform/process_launcher.h"
#include "platform/unique_handle.h"
#include "support/case_names.h"

namespace terminal_collector {
namespace testing {

namespace {

// Writes the bytes straight to the standard output handle with no buffering of its own, so the
// text is in the pipe before the role returns or sleeps forever.
void Print(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Passing a null job asks whether the process is in any job at all; a failing query counts as
// outside.
bool InJob() {
    BOOL in_job = FALSE;
    return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// Starts this executable again in another role, inheriting the standard handles.
UniqueHandle StartSibling(const std::wstring& role, DWORD* process_id = nullptr) {
    // The path is quoted so spaces in it survive argument parsing, and the role is appended to the
    // prefix with no space so that wmain finds both in argv[1].
    std::wstring command_line = L"\"" + GetExecutablePath().native() + L"\" " + kLaunchChildPrefix + role;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    // With an empty STARTUPINFOW and inheritance switched on, the sibling takes this process's
    // standard handles, so it writes into the same pipe.
    if (!::CreateProcessW(GetExecutablePath().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &created)) {
        return UniqueHandle();
    }
    ::CloseHandle(created.hThread);
    if (process_id != nullptr) {
        *process_id = created.dwProcessId;
    }
    return UniqueHandle(created.hProcess);
}

}  // namespace

// Chooses the role by exact string match; an unknown role returns 64, and the two hang roles never
// return.
int RunLaunchChild(const std::wstring& role, const std::wstring& argument) {
    if (role == L"report") {
        // Its first act: where it runs and what it was given.
        wchar_t value[64] = {};
        ::GetEnvironmentVariableW(L"LAUNCH_TEST_VALUE", value, 64);
        // Each wchar_t is narrowed to a char one by one, so only an ASCII path comes out intact;
        // the test builds its expected text the same way.
        const std::wstring directory = std::filesystem::current_path().native();
        Print(std::string(InJob() ? "in_job" : "outside") + "|" + std::string(directory.begin(), directory.end()) +
              "|" + std::string(value, value + std::wcslen(value)));
        // A distinctive exit code that the test checks for, so a clean exit from some other path
        // is not mistaken for this one.
        return 7;
    }
    if (role == L"report-with-child") {
        // Started at once, so a grandchild outside the job would show it.
        Print(InJob() ? "in_job|" : "outside|");
        // The grandchild inherits the same standard output and prints its own report after this
        // prefix, giving "in_job|in_job|..." when both are in the job.
        const UniqueHandle grandchild = StartSibling(L"report");
        ::WaitForSingleObject(grandchild.Get(), 10000);
        return 0;
    }
    if (role == L"set-event") {
        // The argument is the decimal value of a handle in the parent; it only names the event
        // here if that handle was inherited under the same value.
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(argument)));
        // Exit code 0 means the event was set and 1 means the value was not a usable handle in
        // this process.
        return ::SetEvent(handle) ? 0 : 1;
    }
    if (role == L"hang-with-child") {
        DWORD grandchild_id = 0;
        const UniqueHandle grandchild = StartSibling(L"hang", &grandchild_id);
        // The newline ends the id for the test, which reads one byte at a time up to it.
        Print(std::to_string(grandchild_id) + "\n");
        ::Sleep(INFINITE);
    }
    if (role == L"hang") {
        ::Sleep(INFINITE);
    }
    return 64;
}

}  // namespace testing

namespace {

// How long a process may take to vanish after its job is terminated or closed.
constexpr DWORD kGoneWithinMs = 5000;

// The child's standard output, read to its end on a thread of its own.
class OutputPipe {
public:
    // Only the write end is made inheritable, since it alone is meant for the child.
    OutputPipe() {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        EXPECT_TRUE(::CreatePipe(read_end_.Put(), write_end_.Put(), &inheritable, 0));
        ::SetHandleInformation(read_end_.Get(), HANDLE_FLAG_INHERIT, 0);
    }
    // The reader stops only once every write end is closed, so the parent's copy is closed before
    // joining; the join then waits for the child and everything it started to exit.
    ~OutputPipe() {
        write_end_.Reset();
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    HANDLE write_end() const { return write_end_.Get(); }

    // Call once the child has been started: from then on only the child writes.
    void StartReading() {
        // The parent's copy must be closed, or ReadFile would never see the end of the pipe while
        // this process still holds a writer.
        write_end_.Reset();
        reader_ = std::thread([this] {
            char buffer[256];
            DWORD count = 0;
            // The loop ends when ReadFile fails, as it does once all writers are gone, or when it
            // returns zero bytes.
            while (::ReadFile(read_end_.Get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
                text_.append(buffer, count);
            }
        });
    }
    // Blocks until the child side has closed the pipe; call it once, after StartReading, because
    // joining a thread that cannot be joined throws.
    std::string Text() {
        reader_.join();
        return text_;
    }

private:
    UniqueHandle read_end_;
    UniqueHandle write_end_;
    std::thread reader_;
    // Appended only by the reader thread and read only after that thread is joined.
    std::string text_;
};

// Builds the same command line form as StartSibling; a non-empty argument follows after a space
// and so arrives as argv[2].
LaunchOptions ChildOptions(const std::wstring& role, const std::wstring& argument = {}) {
    LaunchOptions options;
    options.application = GetExecutablePath();
    options.command_line = L"\"" + options.application.native() + L"\" " + testing::kLaunchChildPrefix + role;
    if (!argument.empty()) {
        options.command_line += L" " + argument;
    }
    options.no_console_window = true;
    return options;
}

TEST(ProcessLauncherTest, ChildRunsInItsJobWithWhatItWasGiven) {
    OutputPipe output;
    LaunchOptions options = ChildOptions(L"report");
    options.stdout_handle = output.write_end();
    options.current_directory = std::filesystem::temp_directory_path();
    std::wstring variable = L"LAUNCH_TEST_VALUE=given";
    // An environment block holds NUL-terminated entries and ends with one more NUL, so two are
    // appended after the single variable.
    options.environment_block.assign(variable.begin(), variable.end());
    options.environment_block.insert(options.environment_block.end(), {L'\0', L'\0'});
    JobProcess child;
    std::uint32_t windows_error = 0;
    ASSERT_TRUE(LaunchInJob(options, child, windows_error)) << windows_error;
    // Must follow the launch: only then may the parent's write end be closed.
    output.StartReading();
    ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
    DWORD exit_code = 0;
    ASSERT_TRUE(child.GetExitCode(exit_code));
    EXPECT_EQ(exit_code, 7u);
    // The temporary path may end with a backslash that the child's current directory does not
    // carry, except at a root such as "C:\"; for example, "C:\Temp\" becomes "C:\Temp".
    std::wstring directory = std::filesystem::temp_directory_path().native();
    if (directory.size() > 3 && directory.back() == L'\\') {
        directory.pop_back();
    }
    EXPECT_EQ(output.Text(), "in_job|" + std::string(directory.begin(), directory.end()) + "|given");
}

TEST(ProcessLauncherTest, WhatTheChildStartsAtOnceIsInTheJobToo) {
    OutputPipe output;
    LaunchOptions options = ChildOptions(L"report-with-child");
    options.stdout_handle = output.write_end();
    JobProcess child;
    std::uint32_t windows_error = 0;
    ASSERT_TRUE(LaunchInJob(options, child, windows_error)) << windows_error;
    output.StartReading();
    ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
    // Only the first 14 characters are compared: the child's "in_job|" followed by the start of
    // the grandchild's report.
    EXPECT_EQ(output.Text().substr(0, 14), "in_job|in_job|");
}

// Both events are inheritable, yet only the listed handle should reach the child. In the unlisted
// case the child gets the event's value, which names nothing in the child, so SetEvent fails and
// the child exits with 1.
TEST(ProcessLauncherTest, OnlyTheListedHandlesAreInherited) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "listed" : "inheritable but not listed");
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        const UniqueHandle event(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
        const UniqueHandle other(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
        LaunchOptions options =
            ChildOptions(L"set-event", std::to_wstring(reinterpret_cast<std::uintptr_t>(event.Get())));
        // Something is always listed, so inheritance is switched on for the creation.
        options.handles_to_inherit.push_back(listed ? event.Get() : other.Get());
        JobProcess child;
        std::uint32_t windows_error = 0;
        ASSERT_TRUE(LaunchInJob(options, child, windows_error)) << windows_error;
        ASSERT_EQ(child.Wait(20000), WAIT_OBJECT_0);
        DWORD exit_code = 0;
        ASSERT_TRUE(child.GetExitCode(exit_code));
        EXPECT_EQ(exit_code, listed ? 0u : 1u);
        // A zero timeout reports the event as set only if the child managed to set it.
        EXPECT_EQ(::WaitForSingleObject(event.Get(), 0), listed ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
    }
}

// Name is the label of the parameterised case.
struct JobEndCase {
    const char* name;
    bool terminate;  // else the job is only closed
};

class EndingTheJobTest : public ::testing::TestWithParam<JobEndCase> {};

TEST_P(EndingTheJobTest, EndsTheWholeTree) {
    const JobEndCase& c = GetParam();
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle read_end, write_end;
    // Both ends are inheritable here; the test reads the id itself instead of using OutputPipe.
    ASSERT_TRUE(::CreatePipe(read_end.Put(), write_end.Put(), &inheritable, 0));
    LaunchOptions options = ChildOptions(L"hang-with-child");
    options.stdout_handle = write_end.Get();
    JobProcess child;
    std::uint32_t windows_error = 0;
    ASSERT_TRUE(LaunchInJob(options, child, windows_error)) << windows_error;
    // After this, only the child and the grandchild hold write ends, so the pipe stays open as
    // long as either of them lives.
    write_end.Reset();
    // The grandchild's id arrives, as a line, once the child has started it; the pipe
    // itself stays open as long as they both live.
    std::string grandchild_id;
    char unit = 0;
    DWORD count = 0;
    // Reading one byte at a time consumes nothing past the newline; the loop also stops if the
    // read fails or returns nothing.
    while (::ReadFile(read_end.Get(), &unit, 1, &count, nullptr) && count == 1 && unit != '\n') {
        grandchild_id.push_back(unit);
    }
    ASSERT_FALSE(grandchild_id.empty());
    // The grandchild is opened by id before the job ends, so the test can wait for its exit
    // through this handle.
    const UniqueHandle grandchild(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(grandchild_id))));
    ASSERT_TRUE(grandchild);
    // This separate handle outlives the JobProcess in the job-closing case, so the child's exit
    // can still be awaited.
    const UniqueHandle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.process_id()));
    ASSERT_TRUE(process);
    if (c.terminate) {
        // The exit code passed to Terminate is what the child is expected to report afterwards.
        EXPECT_TRUE(child.Terminate(3, kGoneWithinMs));
        DWORD exit_code = 0;
        ASSERT_TRUE(child.GetExitCode(exit_code));
        EXPECT_EQ(exit_code, 3u);
    } else {
        // Assigning an empty JobProcess gives up the held job; the test expects that closing it
        // alone ends both processes.
        child = JobProcess();
    }
    EXPECT_EQ(::WaitForSingleObject(process.Get(), kGoneWithinMs), WAIT_OBJECT_0);
    EXPECT_EQ(::WaitForSingleObject(grandchild.Get(), kGoneWithinMs), WAIT_OBJECT_0);
}

INSTANTIATE_TEST_SUITE_P(ProcessLauncherTest, EndingTheJobTest,
                         ::testing::Values(JobEndCase{"terminated", true}, JobEndCase{"job closed", false}),
                         testing::RowName());

// Wait is expected to return WAIT_OBJECT_0 for the process's exit, WAIT_OBJECT_0 + 1 for the other
// object, and WAIT_TIMEOUT when neither is signalled.
TEST(ProcessLauncherTest, WaitTellsExitFromTheOtherObjectAndFromTimeout) {
    const UniqueHandle other(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    JobProcess child;
    std::uint32_t windows_error = 0;
    ASSERT_TRUE(LaunchInJob(ChildOptions(L"hang"), child, windows_error)) << windows_error;
    EXPECT_EQ(child.Wait(50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(child.Wait(50, other.Get()), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD exit_code = 0;
    EXPECT_FALSE(child.GetExitCode(exit_code)) << "still running";
    ::SetEvent(other.Get());
    EXPECT_EQ(child.Wait(5000, other.Get()), WAIT_OBJECT_0 + 1);
    // Ends the hung child, so that the final wait sees both objects signalled.
    ASSERT_TRUE(child.Terminate(1, kGoneWithinMs));
    // Both signalled: the exit counts.
    EXPECT_EQ(child.Wait(0, other.Get()), WAIT_OBJECT_0);
}

// Only the application path is changed; the launch must fail with the Windows error reported and
// must leave the JobProcess empty.
TEST(ProcessLauncherTest, FailedLaunchLeavesNothingAndTellsWhy) {
    LaunchOptions options = ChildOptions(L"report");
    options.application = GetExecutableDirectory() / L"no-such-program.exe";
    JobProcess child;
    std::uint32_t windows_error = 0;
    EXPECT_FALSE(LaunchInJob(options, child, windows_error));
    EXPECT_EQ(windows_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(child.IsValid());
}

}  // namespace
}  // namespace terminal_collector
