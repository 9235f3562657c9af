// Document parsing and serialisation: every document a peer sends goes through ParseDocument,
// and every document this system frames or prints through SerializeDocument.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "protocol/envelope.h"

using namespace terminal_collector;

namespace {

// Nesting of arrays and objects: a scalar is 0 deep, "[]" is 1.
std::size_t Depth(const Json& value) {
    std::size_t deepest = 0;
    if (value.is_array() || value.is_object()) {
        for (const Json& child : value) {
            deepest = std::max(deepest, Depth(child));
        }
        return deepest + 1;
    }
    return 0;
}

// Every member of every object in the document as parsed (where a repeated name survives once).
std::size_t MemberCount(const Json& value) {
    std::size_t count = value.is_object() ? value.size() : 0;
    if (value.is_array() || value.is_object()) {
        for (const Json& child : value) {
            count += MemberCount(child);
        }
    }
    return count;
}

// Counts the member names as they stand in the text, before any object keeps one of them.
struct NameCounter : nlohmann::json_sax<Json> {
    std::size_t names = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override {
        ++names;
        return true;
    }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Whether some object of a text the library reads names a member twice: then the text holds
// more names than the parsed document keeps.
bool NamesAMemberTwice(const std::string& text, const Json& plain) {
    NameCounter counter;
    Json::sax_parse(text, &counter, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    return counter.names > MemberCount(plain);
}

// A number too large for a double parses as infinity, which JSON cannot write: it comes out as
// null. This is the one way a parsed document changes when written out again.
Json WithoutInfinities(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        return Json(nullptr);
    }
    if (value.is_array() || value.is_object()) {
        Json copy = value;
        for (auto it = copy.begin(); it != copy.end(); ++it) {
            *it = WithoutInfinities(*it);
        }
        return copy;
    }
    return value;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8(const std::string& text) {
    std::size_t i = 0;
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    while (i < text.size()) {
        const unsigned char b = byte(i);
        std::size_t length = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b <= 0x7F) {
            length = 1;
        } else if (in(b, 0xC2, 0xDF)) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3, lo = 0xA0;
        } else if (b == 0xED) {
            length = 3, hi = 0x9F;
        } else if (in(b, 0xE1, 0xEF)) {
            length = 3;
        } else if (b == 0xF0) {
            length = 4, lo = 0x90;
        } else if (b == 0xF4) {
            length = 4, hi = 0x8F;
        } else if (in(b, 0xF1, 0xF3)) {
            length = 4;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if (!in(byte(i + k), k == 1 ? lo : 0x80, k == 1 ? hi : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

// What serialises parses back equal, and writing that again gives the same text.
void CheckWritesBack(const Json& document) {
    const std::string text = SerializeDocument(document);
    const Json back = ParseDocument(text);
    FUZZ_CHECK(!back.is_discarded());
    FUZZ_CHECK(back == WithoutInfinities(document));
    FUZZ_CHECK(SerializeDocument(back) == text);
}

// Arbitrary bytes as a string value and as a key: written out exactly when they are UTF-8.
void CheckBytesAsText(const std::string& bytes) {
    for (const Json& document : {Json(bytes), Json{{bytes, 1}}}) {
        bool written = true;
        try {
            CheckWritesBack(document);
        } catch (const Json::type_error&) {
            written = false;
        }
        FUZZ_CHECK(written == IsUtf8(bytes));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json document;
    try {
        document = ParseDocument(text);
    } catch (...) {
        FUZZ_CHECK(!"ParseDocument threw");
    }
    // The JSON library's own reading of the text, without this system's refusals.
    const Json plain = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);

    const bool has_nul = text.find('\0') != std::string::npos;
    const bool has_bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
    const bool named_twice = !plain.is_discarded() && NamesAMemberTwice(text, plain);
    if (document.is_discarded()) {
        // Refused: malformed, or one of the refusals on top of the library's.
        FUZZ_CHECK(plain.is_discarded() || has_nul || has_bom || Depth(plain) > kMaxDocumentDepth || named_twice);
    } else {
        FUZZ_CHECK(!has_nul && !has_bom && !named_twice);
        FUZZ_CHECK(Depth(document) <= kMaxDocumentDepth);
        FUZZ_CHECK(!plain.is_discarded() && document == plain);
        // Parsed strings are UTF-8, so writing out cannot fail here.
        try {
            CheckWritesBack(document);
        } catch (...) {
            FUZZ_CHECK(!"a parsed document did not serialise");
        }
    }
    CheckBytesAsText(text);
    return 0;
}
