#include "service/collect_worker.h"

#include <tlhelp32.h>

#include "collector/collector_library.h"
#include "platform/paths.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"
#include "protocol/result_documents.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kLibraryFileName[] = L"WinDataCollect.dll";

bool WriteReplyFrame(const Json& reply) {
    return WriteAllBytes(::GetStdHandle(STD_OUTPUT_HANDLE), EncodeFrame(SerializeDocument(reply)));
}

int ExitCodeForWrite(bool written) {
    return written ? kWorkerWroteReplyExitCode : kWorkerWriteFailedExitCode;
}

// Parent process id from a process snapshot; 0 with windows_error set when unknown.
DWORD FindOwnParentProcessId(std::uint32_t& windows_error) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        windows_error = ::GetLastError();
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.Get(), &entry)) {
        windows_error = ::GetLastError();
        return 0;
    }
    const DWORD self = ::GetCurrentProcessId();
    do {
        if (entry.th32ProcessID == self) {
            if (entry.th32ParentProcessID == 0) {
                windows_error = ERROR_NOT_FOUND;
            }
            return entry.th32ParentProcessID;
        }
    } while (::Process32NextW(snapshot.Get(), &entry));
    windows_error = ERROR_NOT_FOUND;
    return 0;
}

}  // namespace

bool WriteAllBytes(HANDLE handle, const std::vector<std::uint8_t>& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset), &written, nullptr) ||
            written == 0) {
            return false;
        }
        offset += written;
    }
    return true;
}

bool VerifyParentIsSameExecutable(std::uint32_t& windows_error) {
    windows_error = 0;
    const DWORD parent_id = FindOwnParentProcessId(windows_error);
    if (parent_id == 0) {
        return false;
    }
    const UniqueHandle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id));
    if (!parent) {
        windows_error = ::GetLastError();
        return false;
    }
    std::filesystem::path parent_path;
    std::filesystem::path own_path;
    if (!GetCanonicalProcessImagePath(parent.Get(), parent_path, windows_error) ||
        !GetCanonicalProcessImagePath(::GetCurrentProcess(), own_path, windows_error)) {
        return false;
    }
    return PathsEqualIgnoringCase(parent_path, own_path, windows_error);
}

int RunCollectWorker(const std::string& request_id) {
    if (!IsValidRequestId(request_id)) {
        return kWorkerBadRequestIdExitCode;
    }
    std::uint32_t ignored_error = 0;
    // Started by hand or by anything but the service: never touch the vendor library.
    if (!VerifyParentIsSameExecutable(ignored_error)) {
        return kWorkerParentRefusedExitCode;
    }
    try {
        CollectorLibrary library(GetExecutableDirectory() / kLibraryFileName);
        const Json reply = BuildCollectDocument(request_id, library);
        // The library is freed only after the write, when `library` goes out of scope.
        return ExitCodeForWrite(WriteReplyFrame(reply));
    } catch (...) {
    }
    try {
        return ExitCodeForWrite(
            WriteReplyFrame(MakeErrorReply(request_id, error_code::kInternalError, error_message::kWorkerFailed)));
    } catch (...) {
        return kWorkerWriteFailedExitCode;
    }
}

}  // namespace terminal_collector
