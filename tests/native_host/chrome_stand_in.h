#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_runner.h"

// The stand-in browser (tests/fixtures/fake_chrome) as seen from a test: its builds, where the
// genuine browser would be installed, and running a program the way the browser starts a
// native-messaging host.
namespace terminal_collector::testing {

// The CompanyName builds; kNoTranslationTable says "Google LLC" but has no translation table.
enum class ChromeCompany { kGoogleLlc, kGoogleInc, kGoogle, kLowerCaseGoogleLlc, kNoTranslationTable };

// kAlteredAfterSigning exists for kGoogleLlc only.
enum class ChromeSignature { kUnsigned, kSigned, kAlteredAfterSigning };

// A built stand-in browser in the build tree.
std::filesystem::path FakeChromeBuild(ChromeCompany company, ChromeSignature signature);

// DER file of the test authority that signed the builds.
std::filesystem::path TestAuthorityCertificate();

// Adds the test authority to the machine's root store (kept there: the prefix is the test run's own).
bool TrustTestAuthority(std::uint32_t& windows_error);

// <Program Files>\Google\Chrome\Application\chrome.exe, from the known folder.
std::filesystem::path ProgramFilesChromePath();

// <Program Files (x86)>\Google\Chrome\Application\chrome.exe, from the known folder.
std::filesystem::path ProgramFilesX86ChromePath();

// Copies a file to a destination and removes it again, with every directory the copy had to
// create, when destroyed. The destination is shared prefix-wide: tests that use
// ProgramFilesChromePath() take the CTest resource lock "chrome_install".
class PlacedFile {
public:
    PlacedFile(const std::filesystem::path& source, const std::filesystem::path& destination);
    ~PlacedFile();
    PlacedFile(const PlacedFile&) = delete;
    PlacedFile& operator=(const PlacedFile&) = delete;

    bool ok() const { return ok_; }
    const std::filesystem::path& path() const { return destination_; }

private:
    std::filesystem::path destination_;
    std::vector<std::filesystem::path> created_directories_;
    bool ok_ = false;
};

struct ChromeLaunchOptions {
    enum class Wrapper { kNone, kSystemCmd, kCmdAt };
    Wrapper wrapper = Wrapper::kNone;
    std::filesystem::path cmd;  // for kCmdAt
    std::string input;          // bytes for the child's standard input, as they are
    bool close_input = false;   // close standard input after `input`; otherwise kept open until the child ends
    bool no_input = false;      // start the child without any standard input handle
    bool close_output = false;  // close the reading end of the child's standard output at once
    DWORD timeout_ms = 60000;   // the child's whole tree is ended after this
    // When set, the stand-in runs from its own `wine` loader with this WINEDEBUG (see
    // wine_debug_runner.h), and error_output holds Wine's debug output of the stand-in, the
    // wrapper and the child, event-log entries included (see event_log_capture.h).
    std::wstring wine_debug;
};

struct ChromeLaunch {
    bool reported = false;       // the stand-in ran and wrote its report
    std::string browser_output;  // the stand-in's whole report, for failure messages
    std::string error_output;    // standard error shared with the child, or the debug output
    bool child_started = false;
    bool child_timed_out = false;
    DWORD child_start_error = 0;
    DWORD child_exit_code = 0;
    std::string child_output;  // every byte the child wrote to its standard output
};

// Runs `chrome` (a stand-in browser build, wherever it lies), which starts `program` with
// `arguments` directly or through a cmd.exe and reports how it went.
ChromeLaunch LaunchThroughChrome(const std::filesystem::path& chrome, const std::filesystem::path& program,
                                 const std::vector<std::wstring>& arguments, const ChromeLaunchOptions& options = {});

// A frame as the browser writes it: 4-byte little-endian length, then the bytes. No size limit,
// so oversized declarations can be sent too.
std::string FrameForChrome(const std::string& payload);

// The arguments the browser passes to a host: the origin, then "--parent-window=0".
std::vector<std::wstring> ChromeHostArguments(const std::wstring& origin);

// Base of tests that run signed stand-in browsers: the test authority is added to the root
// store once per suite, and every test stops at once when that failed.
class TrustedStandInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::uint32_t error = 0;
        trusted_ = TrustTestAuthority(error);
        trust_error_ = error;
    }
    void SetUp() override { ASSERT_TRUE(trusted_) << "test authority not trusted, error " << trust_error_; }

    static inline bool trusted_ = false;
    static inline std::uint32_t trust_error_ = 0;
};

}  // namespace terminal_collector::testing
