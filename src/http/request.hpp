#pragma once

#include "base/unique_fd.hpp"
#include "http/headers.hpp"
#include "http/listener_name.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// A request body too large to hold in memory: the temporary file the server wrote it to,
// mapped read-only. The file has no name; it is gone with the last reference.
class SpooledBody {
public:
    // Maps `size` bytes of the open file `fd`, which it takes over. Empty when mapping fails.
    SpooledBody(int fd, size_t size);
    ~SpooledBody();
    SpooledBody(const SpooledBody&) = delete;
    SpooledBody& operator=(const SpooledBody&) = delete;

    bool mapped() const { return size_ == 0 || data_ != nullptr; }

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    base::UniqueFd file_;
    void* data_ = nullptr;
    size_t size_;
};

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
    ListenerName listener = ListenerName::http;  // the one it came in on
    bool tls = false;                            // it came over TLS (as FastCGI's HTTPS says)
    std::string clientCertSubject;               // of the client certificate TLS verified, if any

    // The declared body length; none when the length is not stated in advance (chunked).
    std::optional<uint64_t> contentLength;
    bool hasBody = false;

    // The body bytes the server read before dispatch (as many as dispatch asked for), and
    // whether the client sent more than that. A large body is spooled to a file instead.
    std::string body;
    std::shared_ptr<const SpooledBody> spooled;
    bool bodyOverLimit = false;

    std::string_view bodyBytes() const {
        return spooled ? spooled->bytes() : std::string_view(body);
    }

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
        listener = ListenerName::http;
        tls = false;
        clientCertSubject.clear();
        contentLength.reset();
        hasBody = false;
        body.clear();
        spooled.reset();
        bodyOverLimit = false;
    }
};

}  // namespace http
