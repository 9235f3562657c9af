/*
 * Base64 is produced through CryptBinaryToStringA and SHA-256 through CNG, and both throw
 * runtime_error on any failure. Sha256Hex opens the algorithm, sizes the hash object and digest
 * from provider properties, hashes the bytes in one call, and writes the digest as lowercase hex.
 * Handles and the object buffer are held in guards, so a throw releases them.
 */
#include "collector/payload_encoding.h"

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "platform/unique_resource.h"

namespace terminal_collector {
namespace {

// The system calls take 32-bit lengths, so larger input is refused before the cast could truncate
// it.
constexpr std::size_t kLargestLength = std::numeric_limits<ULONG>::max();
constexpr DWORD kBase64OneLine = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

void CloseAlgorithmProvider(BCRYPT_ALG_HANDLE provider) noexcept {
    ::BCryptCloseAlgorithmProvider(provider, 0);
}

bool Failed(NTSTATUS status) {
    // An NTSTATUS with the top bit set is an error; success and informational values are not
    // negative.
    return status < 0;
}

ULONG ReadLengthProperty(BCRYPT_ALG_HANDLE algorithm, LPCWSTR property) {
    ULONG value = 0;
    ULONG written = 0;
    if (Failed(::BCryptGetProperty(algorithm, property, reinterpret_cast<PUCHAR>(&value), sizeof value, &written, 0)) ||
        written != sizeof value) {
        throw std::runtime_error("unable to read SHA-256 property");
    }
    return value;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() > kLargestLength) {
        throw std::runtime_error("payload is too large for Base64");
    }
    const auto length = static_cast<DWORD>(bytes.size());
    DWORD size = 0;
    // A call with no output buffer reports the needed size, which includes the terminating null.
    if (!::CryptBinaryToStringA(bytes.data(), length, kBase64OneLine, nullptr, &size)) {
        throw std::runtime_error("unable to size Base64 output");
    }
    std::string text(size, '\0');
    if (!::CryptBinaryToStringA(bytes.data(), length, kBase64OneLine, text.data(), &size)) {
        throw std::runtime_error("unable to encode Base64 output");
    }
    // The string was sized with room for the null the encoder writes, and that null is dropped
    // here. Example: 3 bytes size to 5 and come back as 4 Base64 characters.
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    return text;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    // Declared in creation order, so they are released in reverse: the hash before the object
    // buffer it lives in, the provider last.
    UniqueResource<NullableResourceTraits<BCRYPT_ALG_HANDLE, &CloseAlgorithmProvider>> algorithm;
    if (Failed(::BCryptOpenAlgorithmProvider(algorithm.Put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        throw std::runtime_error("unable to initialize SHA-256");
    }
    const ULONG object_length = ReadLengthProperty(algorithm.Get(), BCRYPT_OBJECT_LENGTH);
    const ULONG digest_length = ReadLengthProperty(algorithm.Get(), BCRYPT_HASH_LENGTH);
    // The hash object lives in this caller-owned buffer, which BCryptCreateHash uses for the
    // hash's whole lifetime.
    std::vector<UCHAR> hash_object(object_length, 0);
    std::vector<UCHAR> digest(digest_length, 0);

    UniqueResource<NullableResourceTraits<BCRYPT_HASH_HANDLE, &::BCryptDestroyHash>> hash;
    if (Failed(::BCryptCreateHash(algorithm.Get(), hash.Put(), hash_object.data(), object_length, nullptr, 0, 0))) {
        throw std::runtime_error("unable to create SHA-256 hash");
    }
    // Empty input skips BCryptHashData and yields the digest of no data.
    if (!bytes.empty()) {
        if (bytes.size() > kLargestLength) {
            throw std::runtime_error("payload is too large for SHA-256");
        }
        if (Failed(
                ::BCryptHashData(hash.Get(), const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0))) {
            throw std::runtime_error("unable to update SHA-256");
        }
    }
    if (Failed(::BCryptFinishHash(hash.Get(), digest.data(), digest_length, 0))) {
        throw std::runtime_error("unable to finish SHA-256");
    }

    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    // High nibble first: byte 0xA3 becomes "a3", so a 32-byte digest gives 64 digits.
    for (const UCHAR byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace terminal_collector
