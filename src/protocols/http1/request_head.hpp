#pragma once

#include "http/headers.hpp"
#include "http/request.hpp"
#include "protocols/http1/head_parser.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace http1 {

// The Transfer-Encoding fields of a head taken as one list: 0 when they frame the body as one
// chunked coding; 400 when chunked comes twice or not last, or a coding is malformed; 501 when
// a coding is one this server does not know.
int transferCodingRefusal(const http::Headers& headers);

// An answer the server gives itself instead of dispatching; status 0: none.
struct Refusal {
    Refusal(int s = 0, std::string_view d = {}) : status(s), detail(d) {}

    int status;
    std::string_view detail;  // after the reason phrase in the plain-text body
};

// After the head: refuses what HTTP/1.1 forbids (a framing that is not one chunked coding or
// one length, a length past 2^63 - 1, Host missing, repeated or malformed, a target with a
// fragment), then fills the rest of the request from the head: path and query, the host (an
// absolute-form target's authority wins over Host), the declared length.
Refusal finishHead(const HeadFacts& head, http::Request& request);

// Empty lines a request may be sent after: the bytes of them at the front of `bytes`, or none
// while a lone CR leaves it open.
std::optional<size_t> emptyLinesAt(std::string_view bytes);

// For a request line the parser refused for its version, at the front of `head`: HTTP/1.x with
// x > 1 is rewritten to HTTP/1.1 in place, so it is served as that (0); another major version
// gets 505, and a line without a well-formed version 400. None while the line is still coming.
std::optional<int> reviseVersion(std::span<char> head);

}  // namespace http1
