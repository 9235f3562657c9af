/*
 * Turns the library's load and collection outcomes into reply documents. Each builder calls the
 * library once and returns a plain error reply when there is nothing to show. Otherwise it
 * attaches a result object under "result" to an envelope made for the same request id. A collect
 * reply can be an error envelope and still carry the result built by CollectResult.
 */
#include "collector/result_documents.h"

#include "collector/payload_encoding.h"
#include "protocol/constants.h"

namespace terminal_collector {
namespace {

Json CollectResult(const CollectionResult& collection) {
    Json result = Json::object();
    result["collected_at"] = collection.collected_at;
    result["return_code"] = collection.return_code;
    result["failure_fields"] = collection.failure_fields;
    // Base64 before the digest, so that of two failures the encoder's is the one reported.
    result["payload_base64"] = EncodeBase64(collection.payload);
    result["payload_length"] = collection.payload.size();
    result["payload_sha256"] = Sha256Hex(collection.payload);
    // Follows the return code alone: 0 gives true, and any other value, such as 5, gives false.
    result["collection_complete"] = collection.return_code == 0;
    // An absent address is written as JSON null rather than left out, so the key is always
    // present.
    result["client_mac_address"] = collection.client_mac_address ? Json(*collection.client_mac_address) : Json(nullptr);
    return result;
}

}  // namespace

Json BuildHealthDocument(const std::string& request_id, CollectorLibrary& library) {
    const OperationStatus status = library.Load();
    if (!status.ok) {
        return MakeErrorReply(request_id, status.code, status.message);
    }
    Json result = Json::object();
    result["service_version"] = kServiceVersion;
    result["protocol_version"] = kProtocolVersion;
    result["package_variant"] = kPackageVariant;
    result["architecture"] = kArchitecture;
    result["dll_loaded"] = library.IsLoaded();
    result["sdk_version"] = library.SdkVersion();

    Json reply = MakeReplyEnvelope(request_id, true);
    reply["result"] = std::move(result);
    return reply;
}

Json BuildCollectDocument(const std::string& request_id, CollectorLibrary& library) {
    const CollectionResult collection = library.Collect();
    // Only a failed call with no payload to show ends here; a failed call that still has a payload
    // falls through.
    if (!collection.status.ok && !collection.payload_available) {
        return MakeErrorReply(request_id, collection.status.code, collection.status.message);
    }
    Json result = CollectResult(collection);
    // The failed case reuses the plain error reply's code and message but keeps the result
    // attached.
    Json reply = collection.status.ok ? MakeReplyEnvelope(request_id, true)
                                      : MakeErrorReply(request_id, collection.status.code, collection.status.message);
    reply["result"] = std::move(result);
    return reply;
}

}  // namespace terminal_collector
