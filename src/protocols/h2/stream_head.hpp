#pragma once

#include "http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace h2 {

// A stream's request header block, field by field as the HPACK decoder gives it, made into the
// Request HTTP/1.1 would make of the same request. The frame layer (nghttp2) has checked the
// fields' syntax, the pseudo-fields' presence and order and the absence of connection-specific
// fields already.
class StreamHead {
public:
    // The most bytes of decoded fields a request head may have (each field counted as its name,
    // its value and 32, RFC 9113 section 6.5.2): HTTP/1.1's head limit.
    static constexpr size_t kListLimit = 1 << 20;

    // One field of the block. Fields past the limit are dropped, and the head is then too large.
    void add(std::string_view name, std::string_view value, http::Request& request);

    bool tooLarge() const { return listBytes_ > kListLimit; }

    // After the block (`endStream`: no body follows): the status of an answer the server gives
    // itself instead of dispatching (431 past the list limit, 400 for a target or authority
    // HTTP/1.1 would refuse), or 0 with the request filled as for HTTP/1.1: version
    // "HTTP/2.0", path and query, host from ":authority" (else Host), the declared length.
    int finish(http::Request& request, bool endStream);

private:
    size_t listBytes_ = 0;
    std::string authority_;
    bool hasAuthority_ = false;
    unsigned hostFields_ = 0;
    bool badLength_ = false;
    std::optional<uint64_t> length_;
};

}  // namespace h2
