#pragma once

#include "http/request.hpp"
#include "http/wire/request_parser.hpp"

#include <cstddef>
#include <string_view>

namespace web {

// The pieces of a request target: an origin-form target gives its path and query, an
// absolute-form one its authority as well, an authority-form or asterisk target none of them.
struct TargetParts {
    std::string_view path;
    std::string_view query;
    std::string_view authority;
};

TargetParts splitTarget(std::string_view target);

// An answer the server gives itself instead of dispatching; status 0: none.
struct Refusal {
    int status = 0;
    std::string_view detail;  // after the reason phrase in the plain-text body
};

// After the head: fills the rest of the request from it: path and query, the host (an
// absolute-form target's authority wins over Host), the declared length. A path with an
// invalid escape is refused.
Refusal finishHead(const RequestParser& parser, Request& request);

}  // namespace web
