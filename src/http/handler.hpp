#pragma once

#include "http/context.hpp"

#include <cstdint>

namespace http {

// What a protocol calls for every request it has parsed.
class Handler {
public:
    virtual ~Handler() = default;
    // How many body bytes dispatch will look at (0: none). The server reads at most that
    // many before serve(), and notes in the request whether the client sent more.
    virtual uint64_t bodyWanted(const Request& request) const = 0;
    // Fills ctx.response completely; called concurrently for different connections.
    virtual void serve(Context& ctx) = 0;
};

}  // namespace http
