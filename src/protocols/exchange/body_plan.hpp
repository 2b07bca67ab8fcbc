#pragma once

#include "http/request.hpp"

#include <cstdint>

namespace exchange {

// What becomes of a request's body. Dispatch says how much of it it looks at
// (Handler::bodyWanted); the server reads that much before dispatch and no more.
enum class BodyPlan : uint8_t {
    none,       // the request has no body
    memory,     // read whole into the request before dispatch
    spool,      // read whole into a temporary file before dispatch (too large for memory)
    overLimit,  // longer than dispatch takes: left unread, and the connection closes after
    drain,      // dispatch does not look at it: thrown away after the answer
    unread,     // dispatch does not look at it, and it is too long to drain: the connection
                // closes after the answer
};

// Bodies past this are spooled to a file rather than held in memory.
inline constexpr uint64_t kSpoolAbove = 1 << 20;
// The most bytes thrown away to keep a connection; a chunked body past it ends the connection.
inline constexpr uint64_t kMaxDrainBytes = 256 * 1024;

BodyPlan planBody(const http::Request& request, uint64_t wanted);

// Whether to tell the client to go on with its body (100 Continue) before reading it: when it
// asked, the body is read, and it speaks HTTP/1.1 (an HTTP/1.0 client's expectation is ignored,
// and no interim answer goes to it).
bool sendsContinue(const http::Request& request, bool expectsContinue, BodyPlan plan);

// Whether the connection serves another request after the answer. The client must want it, and
// a body left unread must be drainable. A client answered instead of told to go on may never
// send its body, so it is drained only when its first bytes are already in (`bodyStarted`).
bool keepAliveAfter(bool clientKeepsAlive,
                    const http::Request& request,
                    bool expectsContinue,
                    BodyPlan plan,
                    bool bodyStarted);

}  // namespace exchange
