#include "service/collect_worker.h"

#include "collector/collector_library.h"
#include "platform/parent_process.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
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
    const std::uint32_t parent_id = FindParentProcessId(::GetCurrentProcessId(), windows_error);
    if (parent_id == 0) {
        if (windows_error == 0) {
            windows_error = ERROR_NOT_FOUND;  // recorded without a parent
        }
        return false;
    }
    return RunsOwnExecutable(parent_id, windows_error);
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
