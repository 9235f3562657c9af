#include "service/collect_worker.h"

#include "collector/collector_library.h"
#include "collector/result_documents.h"
#include "platform/parent_process.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/product_names.h"
#include "platform/whole_transfer.h"
#include "protocol/envelope.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"
#include "service/private_reply_channel.h"

namespace terminal_collector {
namespace {

bool WriteReplyFrame(HANDLE reply_output, const Json& reply) {
    return WriteAllBytes(reply_output, EncodeFrame(SerializeDocument(reply)));
}

int ExitCodeForWrite(bool written) {
    return written ? kWorkerWroteReplyExitCode : kWorkerWriteFailedExitCode;
}

}  // namespace

bool WriteAllBytes(HANDLE handle, const std::vector<std::uint8_t>& bytes) {
    return MoveWholeBuffer(bytes.size(), [handle, &bytes](std::size_t offset, std::size_t count) -> std::size_t {
        DWORD written = 0;
        return ::WriteFile(handle, bytes.data() + offset, static_cast<DWORD>(count), &written, nullptr) ? written : 0;
    });
}

bool VerifyParentIsSameExecutable(std::uint32_t& windows_error) {
    return VerifyParentIsSameExecutable(FindParentProcessId, windows_error);
}

bool VerifyParentIsSameExecutable(const ParentProcessLookup& find_parent_process_id, std::uint32_t& windows_error) {
    const OpenedParent parent =
        OpenParentProcess(find_parent_process_id, ::GetCurrentProcessId(), ::GetCurrentProcess());
    if (parent.failure != ParentOpenFailure::kNone) {
        // A parent recorded as 0 comes without an error of its own.
        windows_error = parent.windows_error != 0 ? parent.windows_error : ERROR_NOT_FOUND;
        return false;
    }
    return RunsOwnExecutable(parent.process.Get(), windows_error);
}

namespace {

int RunCollectWorkerSteps(const std::string& request_id) {
    if (!IsValidRequestId(request_id)) {
        return kWorkerBadRequestIdExitCode;
    }
    std::uint32_t ignored_error = 0;
    // Started by hand or by anything but the service: never touch the vendor library.
    if (!VerifyParentIsSameExecutable(ignored_error)) {
        return kWorkerParentRefusedExitCode;
    }
    // Taken before the library is loaded: from then on only the reply reaches the supervisor.
    std::uint32_t output_error = 0;
    const UniqueHandle reply_output = TakeStandardOutputPrivately(output_error);
    if (!reply_output) {
        return kWorkerWriteFailedExitCode;
    }
    try {
        CollectorLibrary library(GetExecutableDirectory() / kLibraryFileName);
        const Json reply = BuildCollectDocument(request_id, library);
        // The library is freed only after the write, when `library` goes out of scope.
        return ExitCodeForWrite(WriteReplyFrame(reply_output.Get(), reply));
    } catch (...) {
        // The library or the document failed in a way of its own: answered below.
    }
    try {
        return ExitCodeForWrite(
            WriteReplyFrame(reply_output.Get(), MakeErrorReply(request_id, error_message::kWorkerFailed)));
    } catch (...) {
        // Not even the error reply could be built: the supervisor sees no reply.
        return kWorkerWriteFailedExitCode;
    }
}

}  // namespace

int RunCollectWorker(const std::string& request_id) {
    try {
        return RunCollectWorkerSteps(request_id);
    } catch (...) {
        // Memory exhausted before a reply could even be attempted.
        return kWorkerWriteFailedExitCode;
    }
}

}  // namespace terminal_collector
