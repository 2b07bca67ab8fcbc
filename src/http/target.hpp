#pragma once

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

}  // namespace web
