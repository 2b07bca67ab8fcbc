// Form parsing of request data a client controls: the query string, urlencoded bodies and
// multipart/form-data bodies with their Content-Type.

#include "check.hpp"
#include "http/forms.hpp"
#include "http/request.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kBoundary = "kelvra-fuzz-boundary";

// A failure for size is the body limit's, or the form's own limits'.
void checkResult(const http::FormResult& result, const http::Request& request) {
    FUZZ_CHECK(result.ok == result.error.empty());
    FUZZ_CHECK(!result.bodyTooLarge || !result.ok);
    FUZZ_CHECK(!result.bodyTooLarge || request.bodyOverLimit ||
               result.error.starts_with("form has more than ") ||
               result.error.starts_with("form fields hold more than "));
}

// The fields kept stay within the limits.
void checkFields(const http::Form& form, const http::FormLimits& limits) {
    FUZZ_CHECK(int64_t(form.query.size() + form.body.size()) <= limits.maxFields);
}

// Every byte outside the unreserved set escaped, so the text parses back to the same pairs.
std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        }
    }
    return out;
}

void checkQuery(std::string_view text) {
    http::FormValues values;
    const http::FormResult result = http::parseQuery(text, values);
    FUZZ_CHECK(result.ok == result.error.empty());
    FUZZ_CHECK(!result.bodyTooLarge);
    // The pairs kept, written back escaped, parse to the same pairs.
    std::string again;
    for (const auto& [key, value] : values) {
        if (!again.empty()) again.push_back('&');
        again += queryEscape(key) + "=" + queryEscape(value);
    }
    http::FormValues reparsed;
    FUZZ_CHECK(http::parseQuery(again, reparsed).ok);
    FUZZ_CHECK(reparsed == values);
}

// A request as written in the input: "<Content-Type>\n<query>\n<body>".
void checkRequest(uint8_t flags, std::string_view text) {
    http::Request request;
    request.method = kMethods[flags % std::size(kMethods)];
    request.bodyOverLimit = (flags & 0x80) != 0;
    constexpr int64_t kMaxMemory[] = {-1, 0, 16, 4096};
    const http::FormLimits limits{(flags & 0x40) != 0 ? 3 : 10000, kMaxMemory[(flags >> 3) & 3]};
    const size_t typeEnd = std::min(text.find('\n'), text.size());
    request.headers.add("Content-Type", text.substr(0, typeEnd));
    text.remove_prefix(std::min(typeEnd + 1, text.size()));
    const size_t queryEnd = std::min(text.find('\n'), text.size());
    request.rawQuery = text.substr(0, queryEnd);
    text.remove_prefix(std::min(queryEnd + 1, text.size()));
    request.body = text;
    request.hasBody = !request.body.empty();

    checkQuery(request.rawQuery);
    http::Form form;
    checkResult(http::parseForm(request, limits, form), request);
    checkFields(form, limits);
    checkResult(http::parseMultipartForm(request, limits, form), request);
    checkFields(form, limits);
    // Text fields are pieces of the body, copied as they are.
    for (const auto& [name, value] : form.body) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(request.body.find(value) != std::string::npos);
    }
}

// Whether the text can stand in a quoted-string as it is.
bool quotable(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || (byte < 0x20 && c != '\t') || byte == 0x7f) return false;
    }
    return true;
}

// A well-formed multipart body built from fuzzed fields must give those fields back.
void checkBuiltMultipart(FuzzedDataProvider& in) {
    http::FormValues fields;
    std::string body;
    while (in.remaining_bytes() > 0 && fields.size() < 16) {
        std::string name = in.ConsumeRandomLengthString(32);
        std::string value = in.ConsumeRandomLengthString(256);
        const bool usable =
            !name.empty() && quotable(name) && value.find(kBoundary) == std::string::npos;
        if (!usable) continue;
        body += "--" + std::string(kBoundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value + "\r\n";
        fields.emplace_back(std::move(name), std::move(value));
    }
    body += "--" + std::string(kBoundary) + "--\r\n";

    http::Request request;
    request.method = "POST";
    request.headers.add("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    request.body = body;
    request.hasBody = true;
    http::Form form;
    const http::FormResult result = http::parseMultipartForm(request, {.maxBytes = 1 << 20}, form);
    FUZZ_CHECK(result.ok);
    FUZZ_CHECK(form.body == fields);
}

}  // namespace

// The first byte: its bit 0x20 chooses a built multipart body (a lower-case letter) or a
// request as written; the method, the body limit, the memory budget and the field limit (bit
// 0x40) come from the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 0x20) != 0) {
        FuzzedDataProvider in(data + 1, size - 1);
        checkBuiltMultipart(in);
    } else {
        checkRequest(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    }
    return 0;
}
