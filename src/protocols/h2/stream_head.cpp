#include "protocols/h2/stream_head.hpp"

#include "http/path.hpp"
#include "http/target.hpp"

#include <limits>

namespace h2 {

namespace {

// The digits of a content-length; none for anything else, or a value past 2^63 - 1.
std::optional<uint64_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return n;
}

}  // namespace

void StreamHead::add(std::string_view name, std::string_view value, http::Request& request) {
    listBytes_ += name.size() + value.size() + 32;
    if (tooLarge()) return;
    if (!name.empty() && name.front() == ':') {
        if (name == ":method") {
            request.method.assign(value);
        } else if (name == ":path") {
            request.target.assign(value);
        } else if (name == ":authority") {
            authority_.assign(value);
            hasAuthority_ = true;
        }
        return;  // :scheme says nothing a request here uses
    }
    if (name == "host") ++hostFields_;
    if (name == "content-length") {
        // The frame layer has refused differing lengths; equal repeats count once.
        length_ = decimal(value);
        if (!length_) badLength_ = true;
    }
    // Cookie fields may come apart in HTTP/2; they are one field again (RFC 9113 section
    // 8.2.3).
    if (name == "cookie") {
        if (const std::string* cookie = request.headers.find("cookie")) {
            std::string joined = *cookie;
            joined.append("; ").append(value);
            request.headers.set("cookie", joined);
            return;
        }
    }
    request.headers.add(name, value);
}

int StreamHead::finish(http::Request& request, bool endStream) {
    if (tooLarge()) return 431;
    request.version.assign("HTTP/2.0");
    if (badLength_ || hostFields_ > 1) return 400;
    const std::string_view host =
        hasAuthority_ ? std::string_view(authority_) : request.headers.get("host");
    if ((!hasAuthority_ && hostFields_ == 0) || !http::validHost(host)) return 400;
    if (http::targetHoldsFragment(request.target)) return 400;
    if (!(request.method == "OPTIONS" && request.target == "*")) {
        const http::TargetParts parts = http::splitTarget(request.target);
        // HTTP/2 carries the origin form only: the authority has a field of its own.
        if (!parts.authority.empty() || request.target.empty()) return 400;
        if (!http::percentDecodePath(parts.path, request.path)) return 400;
        request.rawQuery.assign(parts.query);
        request.host.assign(host);
    }
    request.hasBody = !endStream;
    if (request.hasBody && length_) request.contentLength = *length_;
    if (length_ && *length_ == 0) {
        request.contentLength = 0;
        request.hasBody = false;
    }
    return 0;
}

}  // namespace h2
