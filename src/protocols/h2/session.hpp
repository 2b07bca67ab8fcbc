#pragma once

#include "protocols/exchange/connection_settings.hpp"
#include "protocols/h2/output_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

struct nghttp2_session;

namespace h2 {

// A listener's HTTP/2 limits, sent to each client in the server's first SETTINGS.
struct Http2Options {
    uint32_t maxConcurrentStreams = 128;
    uint32_t maxFrameSize = 16384;         // of the frames the client sends
    uint32_t initialWindowSize = 1 << 20;  // each request body's, and the connection's
};

// What a stream's request learns of its connection.
struct Http2Peer {
    std::string remote;  // the client's address
    bool tls = false;
    std::string clientCertSubject;
};

// The server side of one HTTP/2 connection: nghttp2 does the frames, HPACK and the streams'
// states; this turns each stream into a Request, dispatches it and hands the answer back as
// HEADERS and DATA. It never touches a socket: the connection feeds it what the client sent
// and writes what it produces.
class Http2Session {
public:
    // Cancelled streams a client may send at once before it is told to go away
    // (ENHANCE_YOUR_CALM), and how many more each second gives it.
    static constexpr uint32_t kResetBurst = 100;
    static constexpr uint32_t kResetsPerSecond = 10;

    // Throws std::bad_alloc when nghttp2 has no memory for the session.
    Http2Session(const exchange::ConnectionSettings& settings,
                 const Http2Options& options,
                 Http2Peer peer);
    ~Http2Session();
    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    // Bytes the client sent, the connection preface first. Requests complete in them are
    // dispatched before it returns. False once the connection is to end: a connection error
    // (its GOAWAY is queued to leave).
    bool receive(std::string_view bytes);

    // Appends what is ready to leave to `out` while it holds less than `limit` bytes.
    void produce(OutputBuffer& out, size_t limit);

    // Whether the connection has anything left to do: false once both sides said GOAWAY or a
    // connection error ended it, and no stream is left.
    bool open() const;

    // Streams the connection holds state for: a request being read or an answer leaving.
    size_t streams() const { return streams_.size(); }

    // A drain: GOAWAY with the last stream taken; those in flight finish, no new one starts.
    void goAway();

    // Whether GOAWAY went out or is queued: no new stream starts.
    bool goingAway() const { return goingAway_; }

    // This thread's counters of the listener; null when nothing is counted.
    metrics::WireCounters* counters() const { return counters_; }

private:
    struct Stream;
    struct Callbacks;

    Stream* find(int32_t id);
    void headersDone(Stream& stream, bool endStream);
    void bodyDone(Stream& stream);
    void takeBody(Stream& stream, std::string_view bytes);
    void serve(Stream& stream);
    void answer(Stream& stream);
    void refuse(Stream& stream, int status);
    void submit(Stream& stream, bool withBody);
    // A stream reset by either side: counted, and the client's resets spent from its budget.
    void countReset(uint32_t error);
    void streamReset();

    const exchange::ConnectionSettings& settings_;
    const Http2Peer peer_;
    metrics::WireCounters* const counters_;
    nghttp2_session* session_ = nullptr;
    OutputBuffer* output_ = nullptr;  // where DATA goes while produce() runs
    size_t outputLimit_ = 0;          // and how much it may hold
    std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
    bool goingAway_ = false;
    // The rapid-reset budget: tokens left, refilled by the second.
    uint32_t resetTokens_ = kResetBurst;
    int64_t resetSecond_ = 0;
};

}  // namespace h2
