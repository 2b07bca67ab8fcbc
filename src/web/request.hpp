#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/headers.hpp"

namespace web {

// One parsed request as the HTTP server hands it to dispatch.
struct Request {
    std::string method;    // exactly as received
    std::string target;    // the request target exactly as received (path and query)
    std::string path;      // percent-decoded path, not cleaned
    std::string rawQuery;  // the text after the first "?", without it
    std::string version;   // "HTTP/1.1"
    Headers headers;
    std::string remoteAddr;  // "192.0.2.1:5000" or "[2001:db8::1]:5000"
    std::string host;

    // The declared body length; none when the length is not stated in advance (chunked).
    std::optional<uint64_t> contentLength;
    bool hasBody = false;

    // The body bytes the server read before dispatch (as many as dispatch asked for), and
    // whether the client sent more than that.
    std::string body;
    bool bodyOverLimit = false;

    // Content-Length, 0 without a body, -1 when the length was not stated in advance.
    int64_t declaredBodyLength() const {
        if (!hasBody) return 0;
        return contentLength ? int64_t(*contentLength) : -1;
    }

    // Ready for the next request; text buffers keep their storage.
    void reset() {
        method.clear();
        target.clear();
        path.clear();
        rawQuery.clear();
        version.clear();
        headers.clear();
        remoteAddr.clear();
        host.clear();
        contentLength.reset();
        hasBody = false;
        body.clear();
        bodyOverLimit = false;
    }
};

}  // namespace web
