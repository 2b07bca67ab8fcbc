/*
 * Turns a finished PARAMS stream into an http::Request in two passes. The first walks the pairs,
 * adding HTTP_* variables to the headers at once and noting the others as views into the stream.
 * The second derives the fields that depend on several variables, which may have come in any
 * order. A stream that does not parse is reported apart from a request that is merely invalid,
 * since the caller ends the connection for the first and answers 400 for the second.
 */
#include "protocols/fcgi/fcgi_request.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "http/path.hpp"
#include "http/target.hpp"
#include "protocols/fcgi/fcgi_records.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace fcgi {

namespace {

constexpr std::string_view kHeaderPrefix = "HTTP_";

// HTTP_ACCEPT_ENCODING's field name: "Accept-Encoding".
void appendFieldName(std::string& out, std::string_view variable) {
    // Each underscore starts a new word, so the letter after it is upper case and the others
    // lower.
    bool wordStart = true;
    for (const char c : variable) {
        if (c == '_') {
            out.push_back('-');
            wordStart = true;
            continue;
        }
        out.push_back(wordStart ? base::toUpper(c) : base::toLower(c));
        wordStart = false;
    }
}

// Decimal digits up to 2^63 - 1; none otherwise.
std::optional<uint64_t> parseLength(std::string_view text) {
    return base::parseDecimal(text, uint64_t(std::numeric_limits<int64_t>::max()));
}

// The CGI variables that fill fields of their own, as the stream gave them.
struct Variables {
    std::string_view method;
    // Optional, because absent and empty differ: an absent URI is rebuilt from other variables, an
    // empty one is refused.
    std::optional<std::string_view> uri;
    std::optional<std::string_view> query;
    std::string_view scriptName;
    std::string_view pathInfo;
    std::string_view contentType;
    std::string_view contentLength;
    std::string_view remoteAddr;
    std::string_view remotePort;
    std::string_view https;
    std::string_view protocol;
    std::string_view serverName;
};

// A variable sent twice keeps its last value.
void note(Variables& v, std::string_view name, std::string_view value) {
    if (name == "REQUEST_METHOD") {
        v.method = value;
    } else if (name == "REQUEST_URI") {
        v.uri = value;
    } else if (name == "QUERY_STRING") {
        v.query = value;
    } else if (name == "SCRIPT_NAME") {
        v.scriptName = value;
    } else if (name == "PATH_INFO") {
        v.pathInfo = value;
    } else if (name == "CONTENT_TYPE") {
        v.contentType = value;
    } else if (name == "CONTENT_LENGTH") {
        v.contentLength = value;
    } else if (name == "REMOTE_ADDR") {
        v.remoteAddr = value;
    } else if (name == "REMOTE_PORT") {
        v.remotePort = value;
    } else if (name == "HTTPS") {
        v.https = value;
    } else if (name == "SERVER_PROTOCOL") {
        v.protocol = value;
    } else if (name == "SERVER_NAME") {
        v.serverName = value;
    }
}

void setClientAddress(http::Request& request, const Variables& v, std::string_view peer) {
    std::string& out = request.remoteAddr;
    // Without an address the port is ignored as well, since it would not belong to `peer`.
    if (v.remoteAddr.empty()) {
        out.assign(peer);
        return;
    }
    out.clear();
    // A colon marks IPv6, whose address needs brackets to set it apart from the port: "::1" with
    // port 9000 becomes "[::1]:9000", but stays "::1" without a port.
    const bool v6 = v.remoteAddr.find(':') != std::string_view::npos;
    if (v6 && !v.remotePort.empty()) out.push_back('[');
    out.append(v.remoteAddr);
    if (v.remotePort.empty()) return;
    if (v6) out.push_back(']');
    out.push_back(':');
    out.append(v.remotePort);
}

}  // namespace

CgiParamsResult requestFromParams(std::string_view params,
                                  std::string_view peer,
                                  http::Request& request) {
    Variables v;
    // Kept per thread to reuse its storage; this function never suspends, so requests on the same
    // thread cannot mix their names.
    thread_local std::string fieldName;
    FcgiPairReader pairs(params);
    std::string_view name;
    std::string_view value;
    while (pairs.next(name, value)) {
        // HTTPS lacks the underscore, so it does not match the prefix and reaches note().
        if (name.starts_with(kHeaderPrefix) && name.size() > kHeaderPrefix.size()) {
            fieldName.clear();
            appendFieldName(fieldName, name.substr(kHeaderPrefix.size()));
            request.headers.add(fieldName, value);
            if (name == "HTTP_HOST") request.host.assign(value);
            continue;
        }
        note(v, name, value);
    }
    // Known only after the loop, when earlier pairs may already have added headers; the request
    // must not be used then.
    if (pairs.malformed()) return {false, {}};

    request.method.assign(v.method);
    request.version.assign(v.protocol.empty() ? std::string_view("HTTP/1.1") : v.protocol);
    // Some servers send "off" for plain connections, so being set is not enough.
    request.tls = !v.https.empty() && !base::iequals(v.https, "off");
    setClientAddress(request, v, peer);
    // The CGI variables stand for the body's fields, whatever HTTP_* copies of them said.
    if (!v.contentType.empty()) request.headers.set("Content-Type", v.contentType);
    // Erased even when CONTENT_LENGTH is empty, or a header from HTTP_CONTENT_LENGTH would remain
    // with no body length set to match it.
    request.headers.erase("Content-Length");
    if (!v.contentLength.empty()) {
        const std::optional<uint64_t> length = parseLength(v.contentLength);
        if (!length) return {true, "invalid CONTENT_LENGTH"};
        request.headers.set("Content-Length", v.contentLength);
        request.contentLength = *length;
        request.hasBody = *length > 0;
    }
    if (request.method.empty()) return {true, "missing REQUEST_METHOD"};

    if (v.uri) {
        request.target.assign(*v.uri);
    } else {
        // A server that sends no REQUEST_URI: the CGI pieces it is made of.
        request.target.assign(v.scriptName).append(v.pathInfo);
        // "/app", "/x" and "a=1" give "/app/x?a=1"; an empty query adds no "?".
        if (v.query && !v.query->empty()) request.target.append("?").append(*v.query);
    }
    // A target that does not start with "/" passes only if an authority is found in it.
    const http::TargetParts parts = http::splitTarget(request.target);
    // Only the raw target can hold a fragment; the fallback's pieces come decoded, a "#" in
    // them an escape once.
    if (request.target.empty() || (request.target.front() != '/' && parts.authority.empty()) ||
        (v.uri && http::targetHoldsFragment(*v.uri))) {
        return {true, "invalid REQUEST_URI"};
    }
    // The decoded path goes to a field of its own, leaving `target` as it was sent.
    if (!http::percentDecodePath(parts.path, request.path)) return {true, "invalid URL escape"};
    // QUERY_STRING wins whenever it was sent, even empty; the target's own query is only the
    // fallback.
    request.rawQuery.assign(v.query ? *v.query : parts.query);
    // The host comes from the target's authority first, then HTTP_HOST, then SERVER_NAME.
    if (!parts.authority.empty()) {
        request.host.assign(parts.authority);
    } else if (request.host.empty()) {
        request.host.assign(v.serverName);
    }
    return {};
}

}  // namespace fcgi
