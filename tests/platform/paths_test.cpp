/*
 * Tests the path helpers: stripping extended-length prefixes, finding a drive root and whether a
 * path is on a local volume, locating the test executable, and canonicalising files, including
 * through symbolic links and junctions. They also cover case-insensitive path comparison, ASCII
 * and byte text conversion, and UniqueHandle ownership. File-system cases run in a
 * ScratchDirectory that is created and removed around them. Cases that need links or junctions
 * skip themselves where the system will not create them. Output arguments are preset to marker
 * values so a test can see whether a call reset them or left them alone.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "support/ascii_text.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::NarrowForTest;

// A fresh directory below the system's temporary directory, removed afterwards.
class ScratchDirectory {
public:
    // Named by process id, so concurrent test processes get separate directories; leftovers from
    // an earlier run with the same id are removed first.
    ScratchDirectory() {
        path_ = fs::temp_directory_path() / (L"tallowgate-paths-" + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDirectory() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void WriteFile(const fs::path& path) {
    // One byte is enough, since the tests only need a file that exists.
    std::ofstream(path) << "x";
}

TEST(Win32PathFormTest, RemovesExtendedLengthPrefixes) {
    struct Case {
        const wchar_t* reported;
        const wchar_t* expected;
    };
    // The UNC marker is matched case-sensitively: upper case becomes a double backslash, while
    // lower case leaves the path untouched. Paths without the prefix, including the empty one,
    // come back unchanged.
    const Case cases[] = {
        {L"\\\\?\\C:\\Program Files\\Tallowgate\\Tallowgate.exe", L"C:\\Program Files\\Tallowgate\\Tallowgate.exe"},
        {L"\\\\?\\z:\\a", L"z:\\a"},
        {L"\\\\?\\UNC\\server\\share\\dir\\file.exe", L"\\\\server\\share\\dir\\file.exe"},
        // Volume GUID paths have no ordinary Win32 form: dropping the prefix would make them relative.
        {L"\\\\?\\Volume{26a21bda-a627-11d7-9931-806e6f6e6963}\\dir\\file.exe",
         L"\\\\?\\Volume{26a21bda-a627-11d7-9931-806e6f6e6963}\\dir\\file.exe"},
        {L"\\\\?\\unc\\server\\share", L"\\\\?\\unc\\server\\share"},
        {L"C:\\already\\plain", L"C:\\already\\plain"},
        {L"\\\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWin32PathForm(c.reported), c.expected) << c.reported;
    }
}

TEST(LocalVolumeTest, OnlyFullPathsOnADriveLetterHaveADriveRoot) {
    struct Case {
        const wchar_t* path;
        const wchar_t* root;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\Tallowgate\\Tallowgate.exe", L"C:\\"},
        {L"c:/tools/x.exe", L"c:\\"},
        {L"\\\\?\\D:\\x.exe", L"D:\\"},
        {L"\\\\host\\share\\x.exe", L""},
        {L"\\\\?\\UNC\\host\\share\\x.exe", L""},
        {L"\\\\.\\C:\\x.exe", L""},
        {L"\\\\.\\pipe\\x", L""},
        {L"\\\\?\\GLOBALROOT\\Device\\Mup\\host\\share\\x.exe", L""},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe", L""},
        {L"\\??\\C:\\x.exe", L""},
        {L"C:", L""},
        {L"C:x.exe", L""},
        {L"\\x.exe", L""},
        {L"x.exe", L""},
        {L"1:\\x.exe", L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DriveRootOf(c.path), c.root) << NarrowForTest(c.path);
    }
}

TEST(LocalVolumeTest, DriveTypeDecidesForDriveLetters) {
    struct Case {
        const wchar_t* path;
        bool local;
    };
    // A UNC path counts as not local even when it names this machine.
    const Case cases[] = {
        {L"C:\\windows\\system32\\cmd.exe", true},
        {L"\\\\?\\C:\\windows\\system32\\cmd.exe", true},
        {L"N:\\Tallowgate.exe", false},  // a network drive (tests/harness/wine-prefix.sh)
        {L"Q:\\Tallowgate.exe", false},  // no such drive
        {L"\\\\localhost\\c$\\windows\\system32\\cmd.exe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsOnLocalVolume(c.path), c.local) << NarrowForTest(c.path);
    }
}

TEST(ExecutablePathTest, DirectoryIsParentWithoutTrailingSeparator) {
    const fs::path executable = GetExecutablePath();
    ASSERT_FALSE(executable.empty());
    EXPECT_TRUE(executable.is_absolute());
    EXPECT_EQ(executable.filename(), L"platform_tests.exe");

    const fs::path directory = GetExecutableDirectory();
    EXPECT_EQ(directory, executable.parent_path());
    // With no trailing separator, joining a name adds exactly one backslash, as the next check
    // spells out.
    EXPECT_NE(directory.native().back(), L'\\');
    EXPECT_EQ((directory / L"WinDataCollect.dll").native(), directory.native() + L"\\WinDataCollect.dll");
}

TEST(CanonicalPathTest, OwnImageAndFileAgree) {
    fs::path from_process;
    fs::path from_file;
    // 77 is only a marker: success must reset the error to 0.
    std::uint32_t error = 77;
    ASSERT_TRUE(GetCanonicalProcessImagePath(::GetCurrentProcess(), from_process, error)) << error;
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(GetCanonicalFilePath(GetExecutablePath(), from_file, error)) << error;
    EXPECT_EQ(from_process, from_file);
    EXPECT_NE(from_file.native().rfind(L"\\\\?\\", 0), 0u) << from_file;
    EXPECT_TRUE(PathsEqualIgnoringCase(from_file, GetExecutablePath(), error));
}

TEST(CanonicalPathTest, ReportsTheFileSystemsOwnLetterCase) {
    ScratchDirectory scratch;
    WriteFile(scratch.path() / L"MixedCase.Txt");
    fs::path canonical;
    std::uint32_t error = 0;
    // The file is requested in lower case, but the canonical name must come back in the case it
    // was created with.
    ASSERT_TRUE(GetCanonicalFilePath(scratch.path() / L"mixedcase.txt", canonical, error)) << error;
    EXPECT_EQ(canonical.filename(), L"MixedCase.Txt");
}

TEST(CanonicalPathTest, FailuresCarryTheErrorOfTheOpen) {
    ScratchDirectory scratch;
    struct Case {
        const char* name;
        fs::path path;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"missing file", scratch.path() / L"absent.exe", ERROR_FILE_NOT_FOUND},
        {"missing directory", scratch.path() / L"absent" / L"file.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // This marker shows that a failure leaves the output path as it was.
        fs::path canonical = L"unchanged";
        std::uint32_t error = 0;
        EXPECT_FALSE(GetCanonicalFilePath(c.path, canonical, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(canonical, L"unchanged") << c.name;
    }

    // A directory cannot be opened without backup semantics; the open's own error is reported.
    ::SetLastError(0);
    // Share mode 7 allows read, write and delete sharing. Without FILE_FLAG_BACKUP_SEMANTICS a
    // directory open fails, and GetCanonicalFilePath must report that same error. SetLastError(0)
    // above keeps a stale error from passing as this one.
    const UniqueHandle probe(::CreateFileW(scratch.path().c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD open_error = ::GetLastError();
    fs::path canonical;
    std::uint32_t error = 0;
    EXPECT_FALSE(GetCanonicalFilePath(scratch.path(), canonical, error)) << canonical;
    EXPECT_FALSE(probe.IsValid());
    EXPECT_EQ(error, open_error);
    EXPECT_NE(error, 0u);
}

TEST(CanonicalPathTest, FileInUseWithoutSharingStillCanonicalises) {
    ScratchDirectory scratch;
    const fs::path file = scratch.path() / L"locked.bin";
    WriteFile(file);
    // This handle shares nothing with other opens, yet canonicalising must still succeed.
    const UniqueHandle exclusive(
        ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(exclusive.IsValid());
    fs::path canonical;
    std::uint32_t error = 0;
    EXPECT_TRUE(GetCanonicalFilePath(file, canonical, error)) << error;
}

TEST(CanonicalPathTest, SymbolicLinkResolvesToItsTarget) {
    ScratchDirectory scratch;
    const fs::path target = scratch.path() / L"target.exe";
    const fs::path link = scratch.path() / L"link.exe";
    WriteFile(target);
    // Creating links may need rights this process lacks, so failure skips the test instead of
    // failing it.
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "symbolic links cannot be made here, error " << ::GetLastError();
    }
    fs::path through_link;
    fs::path direct;
    std::uint32_t error = 0;
    if (!GetCanonicalFilePath(link, through_link, error)) {
        // Wine 8 makes the link but cannot open a file through it (error 2).
        GTEST_SKIP() << "the link was made but cannot be opened here, error " << error;
    }
    ASSERT_TRUE(GetCanonicalFilePath(target, direct, error)) << error;
    EXPECT_EQ(through_link, direct);
}

// Turns an empty directory into a junction (mount point) to target.
bool MakeJunction(const fs::path& junction, const fs::path& target) {
    // GENERIC_WRITE is needed to set a reparse point, backup semantics to open a directory at all,
    // and FILE_FLAG_OPEN_REPARSE_POINT to open the directory itself.
    const UniqueHandle directory(::CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!directory) {
        return false;
    }
    // The substitute name is the NT form of the target; the print name is the plain path shown to
    // users.
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    const std::size_t path_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // An 8-byte header (tag, data length, reserved) and 8 bytes of name offsets and lengths come
    // before the two names, each stored with its terminator. For a target C:\a the substitute has
    // 8 characters and the print name 4, so path_bytes is (8+1+4+1)*2 = 28 and the buffer is 44
    // bytes.
    std::vector<BYTE> buffer(8 + 8 + path_bytes);
    auto put16 = [&](std::size_t offset, std::size_t value) {
        // Each value is stored little-endian, low byte first.
        buffer[offset] = static_cast<BYTE>(value & 0xFF);
        buffer[offset + 1] = static_cast<BYTE>(value >> 8);
    };
    *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
    // Covers everything after the 8-byte header, which is 36 for the C:\a example.
    put16(4, 8 + path_bytes);                              // reparse data length
    put16(8, 0);                                           // substitute name offset
    put16(10, substitute.size() * sizeof(wchar_t));        // substitute name length
    // Offsets are relative to the name buffer at byte 16 and step over the substitute's
    // terminator, while lengths exclude terminators; for C:\a the print name starts at 18.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));  // print name offset
    put16(14, print.size() * sizeof(wchar_t));             // print name length
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    // Returns false when the reparse point cannot be set, leaving the caller to read GetLastError.
    return ::DeviceIoControl(directory.Get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                             nullptr, 0, &returned, nullptr) != 0;
}

TEST(CanonicalPathTest, JunctionResolvesToItsTarget) {
    ScratchDirectory scratch;
    const fs::path target_directory = scratch.path() / L"real";
    const fs::path junction = scratch.path() / L"junction";
    fs::create_directories(target_directory);
    fs::create_directories(junction);
    WriteFile(target_directory / L"file.exe");
    if (!MakeJunction(junction, target_directory)) {
        GTEST_SKIP() << "junctions cannot be made here, error " << ::GetLastError();
    }
    fs::path through_junction;
    fs::path direct;
    std::uint32_t error = 0;
    ASSERT_TRUE(GetCanonicalFilePath(junction / L"file.exe", through_junction, error)) << error;
    ASSERT_TRUE(GetCanonicalFilePath(target_directory / L"file.exe", direct, error)) << error;
    EXPECT_EQ(through_junction, direct);
}

TEST(PathComparisonTest, IgnoresCaseOnly) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool equal;
    };
    // Case folding reaches beyond ASCII, but nothing else is normalised: a trailing space, a
    // missing letter or forward slashes make paths differ.
    const Case cases[] = {
        {L"C:\\Program Files\\Tallowgate\\Tallowgate.exe", L"c:\\PROGRAM FILES\\tallowgate\\TALLOWGATE.EXE", true},
        {L"C:\\Dir\\\x00C9t\x00E9.exe", L"C:\\DIR\\\x00C9T\x00C9.EXE", true},
        {L"C:\\Dir\\App.exe", L"C:\\Dir\\App.exe ", false},
        {L"C:\\Dir\\App.exe", L"C:\\Dir\\Ap.exe", false},
        {L"C:\\Dir\\App.exe", L"C:/Dir/App.exe", false},
        {L"", L"", true},
    };
    for (const Case& c : cases) {
        // Preset to 99, so each comparison must reset it to 0.
        std::uint32_t error = 99;
        EXPECT_EQ(PathsEqualIgnoringCase(c.a, c.b, error), c.equal) << c.a << L" | " << c.b;
        EXPECT_EQ(error, 0u);
    }
}

TEST(TextConversionTest, NarrowAsciiAndWidenBytes) {
    std::string narrow = "kept";
    // 0x7F is still ASCII and passes; 0x80 and above, including a surrogate pair, are refused.
    EXPECT_TRUE(NarrowAscii(L"abc-123\x7F", narrow));
    EXPECT_EQ(narrow, "abc-123\x7F");
    EXPECT_TRUE(NarrowAscii(L"", narrow));
    EXPECT_EQ(narrow, "");
    // A refused conversion must leave the output alone, so the output is set to a marker first.
    narrow = "kept";
    EXPECT_FALSE(NarrowAscii(L"abc\x0080", narrow));
    EXPECT_FALSE(NarrowAscii(L"\x00E9", narrow));
    EXPECT_FALSE(NarrowAscii(L"\xD83D\xDE00", narrow));
    EXPECT_EQ(narrow, "kept");

    EXPECT_EQ(WidenBytes("id-42"), L"id-42");
    // Each byte becomes one wide character of the same value, so two bytes stay two characters and
    // are not decoded together.
    EXPECT_EQ(WidenBytes(std::string("\xC3\xA9", 2)), std::wstring(L"\x00C3\x00A9"));
}

TEST(UniqueHandleTest, ClosesOnceAndMovesOwnership) {
    HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        // Moving leaves the source invalid, so only second closes the handle when the scope ends.
        UniqueHandle first(raw);
        UniqueHandle second(std::move(first));
        EXPECT_FALSE(first.IsValid());
        EXPECT_EQ(second.Get(), raw);
        DWORD flags = 0;
        EXPECT_TRUE(::GetHandleInformation(raw, &flags));
    }
    DWORD flags = 0;
    // After the scope the raw handle is closed, which ERROR_INVALID_HANDLE shows.
    EXPECT_FALSE(::GetHandleInformation(raw, &flags));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // INVALID_HANDLE_VALUE counts as no handle.
    UniqueHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsValid());
}

}  // namespace
}  // namespace terminal_collector
