#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

// The client address: the first X-Forwarded-For entry (its host part when it has a port),
// else the host part of the connection's remote address (IPv6 without brackets).
std::string clientAddress(std::string_view forwardedFor, std::string_view remoteAddr);

// "0s", "512ns", "1.5µs", "12.345ms", "1h2m3.5s" and so on.
std::string elapsedText(std::chrono::nanoseconds elapsed);

// The debug line of the development run mode, after a request was dispatched.
struct RequestLineFields {
    std::string_view clientAddr{};
    int status = 200;
    std::chrono::nanoseconds elapsed{0};
    bool matched = false;
    std::string_view method{};
    std::string_view path{};          // decoded, without the query
    std::string_view routePattern{};  // empty when no route row matched
};

std::string formatRequestLine(const RequestLineFields& fields);
// The same, appended to a buffer the caller reuses.
void appendRequestLine(std::string& out, const RequestLineFields& fields);

struct AccessRecord {
    std::string_view remoteAddr{};  // the client address
    std::chrono::system_clock::time_point requestTime{};
    bool zeroTime = false;  // the request time is 0001-01-01T00:00:00Z (error answers)
    std::string_view method{};
    std::string_view target{};    // exactly as received
    std::string_view protocol{};  // "HTTP/1.1"
    std::string_view host{};
    int status = 200;
    int64_t bodyBytes = 0;
    std::chrono::nanoseconds elapsed{0};
    std::string_view referrer{};
    std::string_view userAgent{};
    std::string_view remoteUser{};
    // The subject of the client certificate TLS verified (empty when none); the JSON form
    // carries it only where mutual TLS is on, as client_cert_subject.
    std::optional<std::string_view> clientCertSubject{};
};

// The message of an access line: the Apache-like form, or the JSON form for any other format.
std::string formatAccessLine(const AccessRecord& record, bool apacheFormat);
// The same, appended to a buffer the caller reuses.
void appendAccessLine(std::string& out, const AccessRecord& record, bool apacheFormat);

}  // namespace logging
