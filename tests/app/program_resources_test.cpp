// The built executable's resources, read the way Explorer, the loader and Event Viewer read
// them: the version resource, the application manifest and the event message table.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"
#include "protocol/constants.h"
#include "support/ascii_text.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

using testing::NarrowForTest;

// The program's version text as "x.y.z.0": the code and the resource come from one version.
std::wstring FileVersionText() {
    return WidenBytes(kServiceVersion) + L".0";
}

// Asks for the size first, then fills a buffer of that size. An empty result means there is no
// resource or the read failed; the caller then prints GetLastError, which clearing the vector
// leaves as it was.
std::vector<unsigned char> VersionBlock() {
    const std::wstring path = testing::ProgramPath().native();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> block(size);
    // The size check comes first, so GetFileVersionInfoW is never given an empty buffer.
    if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        block.clear();
    }
    return block;
}

// A string of the block, or "<missing>".
std::wstring VersionString(std::vector<unsigned char>& block, const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    // 040904B0 is the US English, Unicode (code page 1200) string table, the same pair the
    // translation check at the end of the version test expects.
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) {
        return L"<missing>";
    }
    // The returned length is ignored; the value is read up to its terminating null.
    return std::wstring(static_cast<const wchar_t*>(value));
}

// Loaded for its resources only, as Event Viewer loads an EventMessageFile.
class ProgramImage {
public:
    // As a data file and image resource, the file is mapped for its resources only: none of its
    // code runs and its imports are not resolved. module_ stays null on failure, which every test
    // checks through Get() before going on.
    ProgramImage()
        : module_(::LoadLibraryExW(testing::ProgramPath().c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~ProgramImage() {
        if (module_ != nullptr) {
            ::FreeLibrary(module_);
        }
    }
    // Copies are refused so that FreeLibrary runs once per load.
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;

    HMODULE Get() const { return module_; }

    // The text of the manifest resource (id 1), empty when there is none.
    std::string Manifest() const {
        // Resource type 24 is RT_MANIFEST, and id 1 is the manifest the loader reads when it
        // creates a process from an executable.
        const HRSRC resource = ::FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        const HGLOBAL loaded = resource != nullptr ? ::LoadResource(module_, resource) : nullptr;
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        // Resource bytes carry no terminating null, so SizeofResource gives the string its length.
        return bytes != nullptr ? std::string(static_cast<const char*>(bytes), ::SizeofResource(module_, resource))
                                : std::string();
    }

private:
    HMODULE module_;
};

TEST(ProgramResourcesTest, VersionResourceNamesTheProgramAndItsOneVersion) {
    std::vector<unsigned char> block = VersionBlock();
    ASSERT_FALSE(block.empty()) << "no version resource, error " << ::GetLastError();

    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"CompanyName", L"OrlennTech"},
        {L"ProductName", L"Tallowgate"},
        {L"FileDescription", L"Tallowgate terminal information service"},
        {L"FileVersion", FileVersionText()},
        {L"ProductVersion", FileVersionText()},
        {L"OriginalFilename", L"Tallowgate.exe"},
        {L"InternalName", L"Tallowgate"},
        {L"LegalCopyright", L"Copyright (C) 2025 OrlennTech. All rights reserved."},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(VersionString(block, entry.name), entry.expected) << NarrowForTest(entry.name);
    }

    // The fixed part carries the same numbers as the strings.
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &value, &length));
    // Any other length would mean the cast below reads something other than a VS_FIXEDFILEINFO.
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    // The documented signature of a valid fixed part.
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const std::wstring numbers =
        std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
        L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, FileVersionText());
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // Only flags that the mask declares valid count, so any debug, pre-release or patched flag
    // fails the test.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "debug, pre-release or patched build";

    // One translation: US English, Unicode.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    // One translation is two WORDs, four bytes: a language id followed by a code page.
    ASSERT_EQ(length, 4u);
    const auto* translation = static_cast<const WORD*>(value);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);
}

TEST(ProgramResourcesTest, ManifestRunsAsInvokerAndDeclaresWindows10And11) {
    const ProgramImage image;
    ASSERT_NE(image.Get(), nullptr) << ::GetLastError();
    const std::string manifest = image.Manifest();
    ASSERT_FALSE(manifest.empty()) << "no manifest resource";

    const char* expected[] = {
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        // Windows 10 and Windows 11 share this identifier.
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
        "processorArchitecture=\"amd64\"",
    };
    for (const char* text : expected) {
        EXPECT_NE(manifest.find(text), std::string::npos) << text << "\nin:\n" << manifest;
    }
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    EXPECT_EQ(manifest.find("highestAvailable"), std::string::npos);
    // Exactly one supportedOS entry: no claim about systems the program was not made for.
    EXPECT_EQ(manifest.find("<supportedOS"), manifest.rfind("<supportedOS")) << manifest;
}

// What Event Viewer shows for the program's entries: the entry's own text, nothing around it.
TEST(ProgramResourcesTest, MessageTableShowsTheEntryTextAloneForEvent4096) {
    const ProgramImage image;
    ASSERT_NE(image.Get(), nullptr) << ::GetLastError();

    const std::wstring texts[] = {
        L"event=service_start service_version=0.1.2 windows_error=0",
        L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code=OK windows_error=0",
        // Inserted text is not formatted again.
        L"event=native_host_failure stage=%1 value=100%",
    };
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(NarrowForTest(text));
        // The whole expected text goes in as insert %1. With FORMAT_MESSAGE_ARGUMENT_ARRAY, the
        // last argument is read as an array of DWORD_PTR values, not a va_list.
        const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
        wchar_t* formatted = nullptr;
        // Message 4096 is looked up in the image's message table in the default language (0);
        // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the output, which LocalFree
        // releases below.
        const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                                  FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                              image.Get(), 4096, 0, reinterpret_cast<wchar_t*>(&formatted), 0,
                                              reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
        // Read straight after the call, before LocalFree or the string copy can change the last
        // error.
        const DWORD error = ::GetLastError();
        const std::wstring result = formatted != nullptr ? std::wstring(formatted, length) : std::wstring();
        if (formatted != nullptr) {
            ::LocalFree(formatted);
        }
        ASSERT_NE(length, 0u) << "FormatMessageW failed: " << error;
        // Equality proves the message adds no text of its own around the insert, not even a line
        // break. The third text shows that an insert's own "%1" and trailing "%" come through as
        // literal text rather than being formatted again.
        EXPECT_EQ(result, text);
    }
}

}  // namespace
}  // namespace terminal_collector
