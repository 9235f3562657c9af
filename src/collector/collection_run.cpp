/*
 * Runs one vendor collection. It loads the library, calls the system-info export on a 32768-byte
 * buffer, and stamps the UTC time and failure field names. It then keeps the reported bytes when
 * the length fits and attaches the MAC address. A nonzero vendor return code keeps the payload but
 * marks the status failed.
 */
#include <windows.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "collector/collection_time.h"
#include "collector/collector_library.h"
#include "collector/failure_fields.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

constexpr std::uint32_t kRecordCapacity = 32768;

}  // namespace

CollectionResult CollectorLibrary::Collect() {
    CollectionResult result;
    result.status = Load();
    if (!result.status.ok) {
        return result;
    }

    std::vector<char> buffer(kRecordCapacity, '\0');
    int length = static_cast<int>(kRecordCapacity);
    // length goes in as the buffer size and comes back as the record length.
    result.return_code = get_system_info_(buffer.data(), length);

    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    result.collected_at = FormatCollectionTime(now);
    result.failure_fields = FailureFieldNames(result.return_code);

    // Read as unsigned, so a negative length is as unusable as an oversized one.
    const auto reported = static_cast<std::uint32_t>(length);
    // Example: a returned -1 reads as 4294967295, so the status fails with no payload, though the
    // return code, time and field names are already filled in.
    if (reported > kRecordCapacity) {
        result.status = OperationStatus::Failed(error_message::kInvalidPayloadLength);
        return result;
    }
    result.payload_available = true;
    result.payload.assign(buffer.begin(), buffer.begin() + reported);

    try {
        result.client_mac_address = client_mac_provider_();
    } catch (...) {
        // The address is optional; its absence must not cost the collection.
        result.client_mac_address.reset();
    }

    if (result.return_code != 0) {
        result.status = OperationStatus::Failed(error_message::kIncompleteCollection);
    }
    return result;
}

}  // namespace terminal_collector
