#pragma once

#include <string_view>

namespace http {

// The pieces of a request target: an origin-form target gives its path and query, an
// absolute-form one its authority as well, an authority-form or asterisk target none of them.
struct TargetParts {
    std::string_view path;
    std::string_view query;
    std::string_view authority;
};

TargetParts splitTarget(std::string_view target);

// Whether a request target holds a fragment ("#"), which no form of request target has
// (RFC 9112 section 3.2). It is refused, not cut off: a front that ends the path at "#"
// chose its rules for another path than the one the rest would reach here.
bool targetHoldsFragment(std::string_view target);

// A Host value or an authority: host [":" port], the host a registered name, an IPv4 address
// or an IPv6 literal in brackets (RFC 3986 section 3.2). The empty value is valid.
bool validHost(std::string_view host);

}  // namespace http
