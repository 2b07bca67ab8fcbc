/*
 * Judges a request once its head is parsed and fills in what handlers need, with two helpers for
 * the raw bytes at the front of a request. finishHead settles the framing first, then Host, then
 * the target, and stops at the first refusal, so a request refused late may already be partly
 * filled. It relies on transferCodingRefusal only when the head has Transfer-Encoding fields.
 * emptyLinesAt and reviseVersion work on bytes that may still be incomplete and return nullopt to
 * ask for more.
 */
#include "protocols/http1/request_head.hpp"

#include "base/ascii.hpp"
#include "http/path.hpp"
#include "http/target.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace http1 {

namespace {

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An empty name is no token, so an element such as ";q=1" counts as malformed.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!base::isTokenChar(c)) return false;
    }
    return true;
}

}  // namespace

// The counters run across the fields, so "gzip" in one field and "chunked" in the next are judged
// like "gzip, chunked".
int transferCodingRefusal(const http::Headers& headers) {
    unsigned chunked = 0;
    bool chunkedLast = false;
    bool malformed = false;
    bool unknown = false;
    for (const http::Headers::Field& f : headers.fields()) {
        if (!base::iequals(f.name, "Transfer-Encoding")) continue;
        std::string_view list = f.value;
        while (!list.empty()) {
            const size_t comma = list.find(',');
            const std::string_view element = base::trim(list.substr(0, comma), base::kBlanks);
            // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (element.empty()) continue;  // empty list elements are allowed and ignored
            // A coding may carry parameters; chunked takes none.
            const size_t semicolon = element.find(';');
            const std::string_view name = base::trim(element.substr(0, semicolon), base::kBlanks);
            // Reset for each non-empty element, so only the last one can leave it true; "chunked,"
            // still ends in chunked.
            chunkedLast = false;
            if (!isToken(name)) {
                malformed = true;
            } else if (base::iequals(name, "chunked")) {
                ++chunked;
                chunkedLast = true;
                if (semicolon != std::string_view::npos) malformed = true;
            } else {
                unknown = true;
            }
        }
    }
    // The 400 cases go before 501: "chunked, gzip" is a 400 for its order, while "gzip, chunked"
    // is a 501 for the unknown coding.
    if (malformed || chunked > 1) return 400;
    if (chunked == 1 && !chunkedLast) return 400;
    if (unknown) return 501;
    // No coding at all: the length cannot be told.
    return chunked == 1 ? 0 : 400;
}

Refusal finishHead(const HeadFacts& head, http::Request& request) {
    const bool http10 = head.version == 10;
    const std::optional<uint64_t> length = head.contentLength;
    // A length beside a transfer coding would give the body two framings, so the pair is refused
    // before the codings are read.
    if (head.transferEncodingFields > 0) {
        // An HTTP/1.0 message with a transfer coding has a framing nobody can trust.
        if (http10 || length) return {400};
        if (const int status = transferCodingRefusal(request.headers)) return {status};
    }
    if (length && *length > uint64_t(std::numeric_limits<int64_t>::max())) return {400};
    if (head.hostFields > 1 || (head.hostFields == 0 && !http10)) return {400};
    std::string_view hostField;
    // When the parser kept no index for the field, it is looked up by name.
    if (head.hostFields) {
        hostField = head.hostField
                        ? std::string_view(request.headers.fields()[*head.hostField].value)
                        : request.headers.get("Host");
    }
    if (!http::validHost(hostField)) return {400};
    const bool fragment =
        head.target ? head.target->fragment : http::targetHoldsFragment(request.target);
    if (fragment) return {400};

    const std::string_view target = request.target;
    if (head.target && target.starts_with('/')) {
        // The origin form, the usual one, split where the parser saw its "?", and copied as
        // it is when it holds no escape.
        const size_t query = head.target->query;
        // For "/a?b=1" the query offset is 2, giving path "/a" and raw query "b=1". Without a "?"
        // the offset is npos and the path is the whole target.
        const std::string_view path = target.substr(0, query);
        if (!head.target->escape) {
            request.path.assign(path);
        } else if (!http::percentDecodePath(path, request.path)) {
            return {400, "invalid URL escape"};
        }
        request.rawQuery.assign(query == std::string_view::npos ? std::string_view()
                                                                : target.substr(query + 1));
        request.host.assign(hostField);
    } else if (!(request.method == "OPTIONS" && target == "*")) {
        const http::TargetParts parts = http::splitTarget(target);
        if (!http::percentDecodePath(parts.path, request.path)) return {400, "invalid URL escape"};
        if (!http::validHost(parts.authority)) return {400};
        request.rawQuery.assign(parts.query);
        request.host.assign(parts.authority.empty() ? hostField : parts.authority);
    }
    request.hasBody = head.hasBody();
    if (request.hasBody && length) request.contentLength = *length;
    // A declared zero is stored whatever hasBody() says; with a chunked body there is no length,
    // and contentLength stays untouched.
    if (length && *length == 0) request.contentLength = 0;
    return {};
}

// "\r\n\nGET" gives 3, and input without a leading empty line gives 0.
std::optional<size_t> emptyLinesAt(std::string_view bytes) {
    size_t n = 0;
    for (;;) {
        const std::string_view rest = bytes.substr(n);
        if (rest.starts_with("\r\n")) {
            n += 2;
        } else if (rest.starts_with("\n")) {
            n += 1;
        } else if (rest == "\r") {
            // Lines already counted are not reported here; the next call counts again from the
            // front, with more bytes.
            return std::nullopt;
        } else {
            return n;
        }
    }
}

std::optional<int> reviseVersion(std::span<char> head) {
    const std::string_view text(head.data(), head.size());
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        if (text.size() < HeadParser::kHeadLimit) return std::nullopt;
        return 400;
    }
    if (end > 0 && text[end - 1] == '\r') --end;
    // " HTTP/" DIGIT "." DIGIT ends the line.
    constexpr size_t kVersionLength = 9;
    if (end < kVersionLength) return 400;
    // For "GET / HTTP/1.7\r\n" the line ends at 14 without its CR, so the version starts at 5 and
    // its minor digit is at 13.
    const size_t at = end - kVersionLength;
    const std::string_view version = text.substr(at, kVersionLength);
    if (!version.starts_with(" HTTP/") || !isDigit(version[6]) || version[7] != '.' ||
        !isDigit(version[8])) {
        return 400;
    }
    if (version[6] != '1') return 505;
    if (version[8] <= '1') return 400;  // the parser takes 1.0 and 1.1: the fault is elsewhere
    // One digit replaces another, so the head keeps its length and offsets into it still hold.
    head[at + 8] = '1';
    return 0;
}

}  // namespace http1
