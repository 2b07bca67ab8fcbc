/*
 * Turns the raw request target into the request's decoded path, raw query and host, and records
 * what the parser knows of the body. finishHead works on the views splitTarget returns, which
 * point into the target string, so that string must stay unchanged while they are in use.
 */
#include "http/wire/request_head.hpp"

#include "http/path.hpp"

namespace web {

TargetParts splitTarget(std::string_view target) {
    TargetParts parts;
    if (!target.empty() && target.front() != '/') {
        const size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return parts;
        target.remove_prefix(scheme + 3);
        const size_t slash = target.find_first_of("/?");
        parts.authority = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    const size_t q = target.find('?');
    parts.path = target.substr(0, q);
    if (q != std::string_view::npos) parts.query = target.substr(q + 1);
    return parts;
}

Refusal finishHead(const RequestParser& parser, Request& request) {
    if (!(request.method == "OPTIONS" && request.target == "*")) {
        const TargetParts parts = splitTarget(request.target);
        if (!percentDecodePath(parts.path, request.path)) return {400, "invalid URL escape"};
        request.rawQuery.assign(parts.query);
        request.host.assign(parts.authority.empty() ? request.headers.get("Host")
                                                    : parts.authority);
    }
    const auto length = parser.content_length();
    request.hasBody = !parser.is_done();
    if (request.hasBody && length) request.contentLength = *length;
    // Set apart from the line above, which is skipped when the parser is already done and hasBody
    // is false.
    if (length && *length == 0) request.contentLength = 0;
    return {};
}

}  // namespace web
