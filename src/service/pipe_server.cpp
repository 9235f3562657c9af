/*
 * Runs the service's pipe by wiring the listener to the request router until the stop event or a
 * failure ends it. The listener gets the fixed name, security descriptor, default timeout and
 * client check. The router gets health answers from a local HealthAnswerer, collections from a
 * worker, event reporting, and handling of unserved clients through UnservedClients, which is
 * backed by a RefusalLog. Every lambda captures these locals by reference, so they are valid only
 * while RunPipeListener runs. After the listener returns, left-out refusals are reported, and a
 * name-held failure looks up the holder for a warning entry.
 */
#include "service/pipe_server.h"

#include "diagnostics/event_log.h"
#include "diagnostics/refusal_log.h"
#include "pipe/pipe_listener.h"
#include "pipe/pipe_name_holder.h"
#include "platform/product_names.h"
#include "service/health_answerer.h"
#include "service/request_router.h"
#include "service/unserved_clients.h"
#include "service/worker_supervisor.h"

namespace terminal_collector {
namespace {

// What creating the instance fails with while another process holds the name: the limit of one
// instance, or the first-instance flag.
bool MeansNameHeld(std::uint32_t windows_error) {
    return windows_error == ERROR_PIPE_BUSY || windows_error == ERROR_ACCESS_DENIED;
}

}  // namespace

std::uint32_t RunPipeServer(const std::filesystem::path& library_path, HANDLE stop_event) {
    PipeListenerOptions listener;
    listener.name = kPipeName;
    listener.security_descriptor = kPipeSecurityDescriptor;
    listener.default_timeout_ms = kPipeDefaultTimeoutMs;
    listener.client_check = IsAuthorizedPipeClient;

    HealthAnswerer health(library_path, kHealthTimeoutMs);
    RequestRouterOptions router;
    router.health = [&health](const std::string& request_id, HANDLE stop) { return health.Answer(request_id, stop); };
    router.request_read_timeout_ms = kRequestReadTimeoutMs;
    router.reply_write_timeout_ms = kReplyWriteTimeoutMs;
    router.collect = [](const std::string& request_id, HANDLE stop) {
        return RunCollectInWorker(request_id, stop, ServiceWorkerOptions());
    };
    router.report = ReportRequestEvent;
    RefusalLog refusal_log;
    UnservedClients unserved(refusal_log);
    router.refusal_write_timeout_ms = kRefusalWriteTimeoutMs;
    router.turn_away = [&unserved](std::uint32_t client_process_id) { return unserved.TurnAway(client_process_id); };
    router.report_unserved = [&unserved](const UnservedConnection& connection) { unserved.Report(connection); };

    const std::uint32_t result =
        RunPipeListener(listener, stop_event, [&router](HANDLE pipe, HANDLE stop, const PipeClientCheck& client_check) {
            ServeConnection(pipe, stop, client_check, router);
        });
    // Called once the listener has returned, so no further connection can add to the log
    // afterwards.
    refusal_log.ReportLeftOut();
    // The holder is looked up only for a name-held error, waiting at most kNameHolderWaitMs. When
    // no holder is found the warning is left out, and the listener's result is returned unchanged
    // either way.
    if (MeansNameHeld(result)) {
        const PipeNameHolder holder = FindPipeNameHolder(kPipeName, kNameHolderWaitMs);
        if (holder.held) {
            ReportPipeNameHeld(holder.process_id);
        }
    }
    return result;
}

}  // namespace terminal_collector
