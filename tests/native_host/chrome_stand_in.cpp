#include "native_host/chrome_stand_in.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "protocol/little_endian.h"
#include "support/wine_debug_runner.h"

namespace terminal_collector::testing {
namespace {

namespace fs = std::filesystem;

// The names are the file stems of the prebuilt builds; a value outside the enumeration yields an
// empty stem.
const wchar_t* CompanyBuildName(ChromeCompany company) {
    switch (company) {
        case ChromeCompany::kGoogleLlc:
            return L"google_llc";
        case ChromeCompany::kGoogleInc:
            return L"google_inc";
        case ChromeCompany::kGoogle:
            return L"google";
        case ChromeCompany::kLowerCaseGoogleLlc:
            return L"google_llc_lower_case";
        case ChromeCompany::kNoTranslationTable:
            return L"no_translation_table";
    }
    return L"";
}

fs::path KnownFolder(const KNOWNFOLDERID& folder) {
    PWSTR raw = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(folder, 0, nullptr, &raw);
    // raw is checked for null as well as the result before a path is built from it.
    fs::path directory = SUCCEEDED(result) && raw != nullptr ? fs::path(raw) : fs::path();
    ::CoTaskMemFree(raw);
    return directory;
}

fs::path ChromeBelow(const fs::path& base) {
    return base / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
}

fs::path FakeChromeDirectory() {
    return BinaryDirectory() / L"fake_chrome";
}

// A scratch file for the input bytes, removed when done.
class InputFile {
public:
    // The process id and a per-process counter keep names apart between concurrent test processes
    // and between successive launches.
    explicit InputFile(const std::string& bytes) {
        path_ = fs::temp_directory_path() / (L"tallowgate-chrome-input-" + std::to_wstring(::GetCurrentProcessId()) +
                                             L"-" + std::to_wstring(++counter_) + L".bin");
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~InputFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static inline unsigned counter_ = 0;
    fs::path path_;
};

}  // namespace

// For example, (kGoogleLlc, kSigned) gives fake_chrome\google_llc-signed.exe; unsigned builds have
// no suffix.
fs::path FakeChromeBuild(ChromeCompany company, ChromeSignature signature) {
    std::wstring name = CompanyBuildName(company);
    switch (signature) {
        case ChromeSignature::kUnsigned:
            break;
        case ChromeSignature::kSigned:
            name += L"-signed";
            break;
        case ChromeSignature::kAlteredAfterSigning:
            name += L"-altered";
            break;
    }
    return FakeChromeDirectory() / (name + L".exe");
}

fs::path TestAuthorityCertificate() {
    return FakeChromeDirectory() / L"test-ca.der";
}

bool TrustTestAuthority(std::uint32_t& windows_error) {
    std::ifstream file(TestAuthorityCertificate(), std::ios::binary);
    const std::string der{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A missing file and an empty file both report ERROR_FILE_NOT_FOUND.
    if (der.empty()) {
        windows_error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    // The machine's store: adding to the user's root store asks the user on Windows.
    const HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) {
        windows_error = ::GetLastError();
        return false;
    }
    // Replacing an existing copy lets repeated runs succeed.
    const BOOL added =
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // GetLastError is read before CertCloseStore could change it.
    windows_error = added ? 0 : ::GetLastError();
    ::CertCloseStore(store, 0);
    return added != 0;
}

fs::path ProgramFilesChromePath() {
    return ChromeBelow(KnownFolder(FOLDERID_ProgramFiles));
}

fs::path ProgramFilesX86ChromePath() {
    return ChromeBelow(KnownFolder(FOLDERID_ProgramFilesX86));
}

PlacedFile::PlacedFile(const fs::path& source, const fs::path& destination) : destination_(destination) {
    std::error_code error;
    // Records each missing ancestor from the deepest up, stopping at the first one that exists, so
    // the destructor removes only directories this object created. If only Program Files exists,
    // the recorded order is Application, Chrome, Google.
    for (fs::path directory = destination.parent_path(); !directory.empty() && !fs::exists(directory, error);
         directory = directory.parent_path()) {
        created_directories_.push_back(directory);
    }
    fs::create_directories(destination.parent_path(), error);
    // An existing file at the destination is overwritten. ok_ requires both the directory creation
    // and the copy to succeed without an error code.
    ok_ = !error && fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error) && !error;
}

PlacedFile::~PlacedFile() {
    std::error_code ignored;
    fs::remove(destination_, ignored);
    // Deepest first, as they were recorded.
    for (const fs::path& directory : created_directories_) {
        // With an error code, fs::remove leaves a non-empty directory in place, so a directory
        // that gained other files stays.
        fs::remove(directory, ignored);
    }
}

ChromeLaunch LaunchThroughChrome(const fs::path& chrome, const fs::path& program,
                                 const std::vector<std::wstring>& arguments, const ChromeLaunchOptions& options) {
    const InputFile input(options.input);
    std::vector<std::wstring> chrome_arguments{L"--input-file=" + input.path().native(),
                                               L"--timeout-ms=" + std::to_wstring(options.timeout_ms)};
    if (options.close_input) {
        chrome_arguments.emplace_back(L"--close-input");
    }
    if (options.no_input) {
        chrome_arguments.emplace_back(L"--no-input");
    }
    if (options.close_output) {
        chrome_arguments.emplace_back(L"--close-output");
    }
    switch (options.wrapper) {
        case ChromeLaunchOptions::Wrapper::kNone:
            break;
        case ChromeLaunchOptions::Wrapper::kSystemCmd:
            chrome_arguments.emplace_back(L"--through-cmd");
            break;
        case ChromeLaunchOptions::Wrapper::kCmdAt:
            chrome_arguments.emplace_back(L"--through-cmd=" + options.cmd.native());
            break;
    }
    chrome_arguments.emplace_back(L"--");
    chrome_arguments.push_back(program.native());
    chrome_arguments.insert(chrome_arguments.end(), arguments.begin(), arguments.end());

    ChromeLaunch launch;
    // The browser outlives its child by little; give it the child's time and some more.
    const DWORD browser_timeout = options.timeout_ms + 30000;
    bool browser_ok = false;
    // With wine_debug set, the run goes through RunWithWineDebug, and error_output holds Wine's
    // debug output instead of standard error.
    if (options.wine_debug.empty()) {
        const ProcessRun run = RunProcess(chrome, chrome_arguments, {}, browser_timeout);
        browser_ok = run.started && !run.timed_out && run.exit_code == 0;
        launch.browser_output = run.standard_output;
        launch.error_output = run.standard_error;
    } else {
        const WineDebugRun run = RunWithWineDebug(chrome, chrome_arguments, options.wine_debug, {}, browser_timeout);
        browser_ok = run.started && !run.timed_out && run.exit_code == 0;
        launch.browser_output = run.standard_output;
        launch.error_output = run.debug_output;
    }
    const std::string& report = launch.browser_output;
    const std::size_t line_end = report.find('\n');
    if (!browser_ok || line_end == std::string::npos) {
        return launch;
    }
    launch.reported = true;
    const std::string line = report.substr(0, line_end);
    launch.child_output = report.substr(line_end + 1);
    // The substrings skip the prefixes. "exit 0" gives child_exit_code 0, and "not_started 2"
    // leaves child_started false with child_start_error 2.
    if (line.rfind("exit ", 0) == 0) {
        launch.child_started = true;
        launch.child_exit_code = static_cast<DWORD>(std::stoul(line.substr(5)));
    } else if (line == "timeout") {
        launch.child_started = true;
        launch.child_timed_out = true;
    } else if (line.rfind("not_started ", 0) == 0) {
        launch.child_start_error = static_cast<DWORD>(std::stoul(line.substr(12)));
    }
    return launch;
}

// The four-byte length counts only the payload, so a 20-byte payload gives a 24-byte frame.
std::string FrameForChrome(const std::string& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    WriteLittleEndian32(length, frame.data());
    return frame + payload;
}

// Puts the origin first and always passes --parent-window=0.
std::vector<std::wstring> ChromeHostArguments(const std::wstring& origin) {
    return {origin, L"--parent-window=0"};
}

}  // namespace terminal_collector::testing
