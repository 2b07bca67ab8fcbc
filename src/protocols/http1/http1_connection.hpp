#pragma once

#include "net/tls_transport.hpp"
#include "net/transport.hpp"
#include "protocols/exchange/answer_fields.hpp"
#include "protocols/exchange/body_plan.hpp"
#include "protocols/exchange/connection_settings.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/exchange/dispatch.hpp"
#include "protocols/exchange/drain.hpp"
#include "protocols/exchange/wire_counting.hpp"
#include "protocols/http1/head_parser.hpp"
#include "protocols/http1/read_buffer.hpp"
#include "protocols/http1/request_head.hpp"
#include "protocols/http1/request_parser.hpp"
#include "protocols/http1/response_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace http1 {

// Serves HTTP/1.1 on the transport, one request after another, until the client or the server
// ends the connection, or a drain does (`idle`: its thread's). `remote` is the client's address as
// requests and log lines show it. The connections of the plain and the TLS transport are
// compiled once, in http1_connection.cpp.
template <net::Transport Stream>
runtime::Task<void> serveHttp1(Stream& io,
                               const exchange::ConnectionSettings& settings,
                               exchange::IdleConnections& idle,
                               std::string remote);

namespace beast = boost::beast;
namespace beast_http = beast::http;
using Clock = runtime::EventLoop::Clock;

// Requests served back to back, or reads of one body in a row, before the connection lets its
// thread's other connections in.
constexpr unsigned kTurnsBeforeYield = net::Patience::kTurnsBeforeYield;
// Answers from this size on get the transport's room for large writes.
constexpr size_t kLargeBodyBytes = 32 * 1024;
// A body up to this size is copied behind the head, so the answer is one buffer.
constexpr size_t kInlineBodyBytes = 512;
// Answers wait while the next request is already read, so the answers to pipelined requests
// that came in one read leave in one write; up to this many bytes of them.
constexpr size_t kQueuedAnswerBytes = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A closing connection reads and drops what the client still sends for this long, and at most
// this much, before it closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = 4 << 20;

// How a body that dispatch takes came in.
enum class BodyRead : uint8_t {
    ready,      // whole, or past the limit (the plan says overLimit then)
    malformed,  // its framing is broken: the server answers 400
    broken,     // the connection failed or timed out: it ends without an answer
};

// What the parser says of bytes that do not make a message, as against the client's end, a
// time-out or a limit.
inline bool malformedMessage(const beast::error_code& ec) {
    return ec.category() == beast::error_code(beast_http::error::bad_target).category() &&
           ec != beast_http::error::partial_message && ec != beast_http::error::body_limit &&
           ec != beast_http::error::header_limit;
}

inline beast::error_code systemError(int error) {
    return beast::error_code(error, beast::system_category());
}

// Our head parser, driven by the read loop the way Beast's parser is. The head's bytes are
// consumed once it is whole, unless a body follows: Beast's parser then reads the head again
// to frame the body.
class HeadReader {
public:
    explicit HeadReader(exchange::ContextPool::Lease& context) : parser_(context) {}

    const HeadFacts& facts() const { return parser_.facts(); }

    bool is_header_done() const { return done_; }

    bool is_done() const { return done_; }

    bool got_some() const { return gotSome_; }

    size_t put(const boost::asio::const_buffer& bytes, beast::error_code& ec) {
        gotSome_ = true;
        switch (parser_.parse({static_cast<const char*>(bytes.data()), bytes.size()})) {
            case HeadParse::done:
                done_ = true;
                return parser_.facts().hasBody() ? 0 : parser_.headBytes();
            case HeadParse::needMore:
                ec = beast_http::error::need_more;
                return 0;
            case HeadParse::malformed:
                ec = beast_http::error::bad_value;
                return 0;
            case HeadParse::tooLarge:
                ec = beast_http::error::header_limit;
                return 0;
            case HeadParse::badVersion:
                ec = beast_http::error::bad_version;
                return 0;
        }
        return 0;
    }

    void put_eof(beast::error_code& ec) { ec = beast_http::error::partial_message; }

private:
    HeadParser parser_;
    bool gotSome_ = false;
    bool done_ = false;
};

inline bool isOptionsAsterisk(const http::Request& request) {
    return request.method == "OPTIONS" && request.target == "*";
}

// One HTTP/1.1 connection's state across its requests, and the steps of serving one.
template <net::Transport Stream>
class Http1Connection {
public:
    Http1Connection(Stream& io,
                    const exchange::ConnectionSettings& settings,
                    exchange::IdleConnections& idle,
                    std::string remote)
        : io_(io),
          settings_(settings),
          idle_(idle),
          remote_(std::move(remote)),
          counters_(settings.counters()) {
        patience_.eachWait = settings.timeout;
    }

    const std::string& remote() const { return remote_; }

    // This connection's thread's counters of its listener; null when nothing is counted.
    metrics::WireCounters* counters() const { return counters_; }

    // A request's time begins: the first one's head is bounded from now, a later one's from
    // its first byte (bytes already here have come); until then the connection is idle.
    void startRequest() {
        headStarted_ = !keptAlive_ || bytesWaiting();
        keptAlive_ = true;
        readsInARow_ = 0;
        patience_.until =
            deadlineAfter(headStarted_ ? settings_.headerTimeout : settings_.idleTimeout);
    }

    // After the head, only each wait is bounded.
    void headRead() { patience_.until = Clock::time_point::max(); }

    // Whether bytes past the head are in already.
    bool bytesWaiting() const { return buffer_.size() > 0; }

    // The answer to a head the parser refused: 431 past the head limit, 505 for a major
    // version other than 1, else 400; a head cut off by the client's end, a time-out or a
    // reset gets none.
    runtime::Task<void> refuseHead(const beast::error_code& ec) {
        if (ec == beast_http::error::header_limit) co_return co_await refuse(431);
        if (ec == beast_http::error::bad_version) {
            co_return co_await refuse(reviseVersion(bufferBytes()).value_or(400));
        }
        if (malformedMessage(ec)) co_return co_await refuse(400);
        co_await close();
    }

    // Answers the request itself, then the connection closes.
    runtime::Task<void> refuse(Refusal refusal) {
        if (counters_) counters_->refuse(refusal.status);
        appendRefusal(out_, refusal.status, refusal.detail);
        // Each await is a statement of its own: GCC 12 mishandles an await in a condition
        // whose branch awaits again.
        const bool written = co_await flush(true);
        if (written) co_await linger();
    }

    // Ends the connection after an answer that said so. A client that may still be sending
    // (an unread body, bytes past the request) is given time to read the answer first.
    runtime::Task<void> endAfterAnswer(exchange::BodyPlan plan) {
        if (plan == exchange::BodyPlan::overLimit || plan == exchange::BodyPlan::unread ||
            plan == exchange::BodyPlan::drain || bytesWaiting()) {
            co_return co_await linger();
        }
        co_await close();
    }

    // Reads the body when the plan says so, telling the client to go on first if it waits for
    // that. A body past the limit turns the plan to overLimit.
    runtime::Task<BodyRead> readBody(RequestParser& parser,
                                     http::Request& request,
                                     bool expectsContinue,
                                     uint64_t wanted,
                                     exchange::BodyPlan& plan) {
        if (plan == exchange::BodyPlan::overLimit) request.bodyOverLimit = true;
        if (plan != exchange::BodyPlan::memory && plan != exchange::BodyPlan::spool)
            co_return BodyRead::ready;
        if (exchange::sendsContinue(request, expectsContinue, plan)) {
            out_.append(kContinue);
            const bool sent = co_await flush(false);
            if (!sent) co_return BodyRead::broken;
        }
        // Where no temporary file can be made, the body is read into memory.
        base::UniqueFd spool(plan == exchange::BodyPlan::spool ? exchange::openSpoolFile() : -1);
        parser.readBodyInto(spool.fd() >= 0 ? exchange::BodySink::file(spool.fd())
                                            : exchange::BodySink::memory(request.body),
                            wanted);
        beast::error_code ec = co_await readUntil(parser, Until::whole);
        if (spool.fd() >= 0) {
            const uint64_t size = parser.sink().size();
            auto mapped = std::make_shared<const http::SpooledBody>(spool.release(), size);
            if (!ec && !mapped->mapped()) ec = systemError(ENOMEM);
            request.spooled = std::move(mapped);
        }
        if (ec == beast_http::error::body_limit) {
            request.body.clear();
            request.spooled.reset();
            request.bodyOverLimit = true;
            plan = exchange::BodyPlan::overLimit;
            co_return BodyRead::ready;
        }
        if (malformedMessage(ec)) co_return BodyRead::malformed;
        co_return ec ? BodyRead::broken : BodyRead::ready;
    }

    // The answer, head and body (none for HEAD); false when the peer is gone or the write timed
    // out. A small answer to a request with the next one read already waits to leave with the
    // next answer.
    runtime::Soon<bool> writeResponse(const http::Response& response,
                                      bool keepAlive,
                                      bool http10,
                                      bool headOnly) {
        appendHead(out_, response, keepAlive, http10);
        const bool sendBody =
            !headOnly && response.sendBody && exchange::bodyAllowed(response.statusOrOk());
        std::string_view body;
        if (sendBody && !response.file) {
            body = response.sharedBody ? response.sharedSlice : std::string_view(response.body);
        }
        if (sendBody && (response.file || body.size() >= kLargeBodyBytes)) io_.expectLargeWrites();
        if (sendBody && response.file) return writeFile(response);
        if (body.size() <= kInlineBodyBytes) {
            out_.append(body);
            body = {};
        }
        if (keepAlive && body.empty() && bytesWaiting() && out_.size() < kQueuedAnswerBytes) {
            return true;
        }
        return flush(!keepAlive, body);
    }

    // Sends the queued answers, then `body`; false when the peer is gone or the write timed out.
    // `more`: as for the transport's write.
    runtime::Soon<bool> flush(bool more, std::string_view body = {}) {
        const size_t bytes = out_.size() + body.size();
        runtime::Soon<bool> written = writeAll(io_, patience_, out_, body, more);
        if (!written.ready()) return flushed(std::move(written), bytes);
        const bool sent = written.take();
        exchange::countSent(counters_, sent, bytes, patience_.waitEnd);
        out_.clear();
        return sent;
    }

    // Ends the connection: the queued answers leave, then the FIN.
    runtime::Task<void> close() {
        co_await flush(true);
        io_.shutdown();
    }

    // Lets the thread's other connections in; false when the queued answers could not leave
    // first.
    runtime::Task<bool> yieldTurn() {
        if (!out_.empty()) {
            const bool sent = co_await flush(false);
            if (!sent) co_return false;
        }
        co_await io_.loop().yield();
        co_return true;
    }

    // Throws away a body nobody read, up to the drain limit; false when it did not end there.
    runtime::Task<bool> drain(RequestParser& parser) {
        parser.readBodyInto(exchange::BodySink::discard(), exchange::kMaxDrainBytes);
        co_return !co_await readUntil(parser, Until::whole);
    }

    // No more bytes go out; what the client still sends is read and dropped, for a bounded time
    // and amount, so that closing with its bytes unread does not reset the connection before
    // the client has read the answer.
    runtime::Task<void> linger() {
        co_await close();
        patience_.until = Clock::now() + kLingerTime;
        uint64_t dropped = buffer_.size();
        buffer_.clear();
        unsigned readsInARow = 0;
        while (dropped < kLingerBytes) {
            const std::span<char> space = buffer_.room(ReadBuffer::kMostRead);
            const net::IoResult r = io_.read(space.data(), space.size());
            if (r.status == net::Io::done) {
                dropped += r.bytes;
                if (counters_) counters_->bytesReceived.add(r.bytes);
                if (++readsInARow % kTurnsBeforeYield == 0) co_await io_.loop().yield();
            } else if (r.status != net::Io::wantRead && r.status != net::Io::wantWrite) {
                break;
            } else if (!co_await io_.ready(r.status, patience_.until)) {
                break;
            }
        }
    }

    bool turnToOthers() { return patience_.turnToOthers(); }

    // How far a read goes: to the end of the head, or of the whole message.
    enum class Until : uint8_t { head, whole };

    // Reads into the parser until it has the head, or the whole message.
    template <class Parser>
    runtime::Task<beast::error_code> readUntil(Parser& parser, Until until) {
        readsInARow_ = 0;
        for (;;) {
            const ReadStep step = readSome(parser, until);
            if (step.kind == ReadStep::finished) co_return step.ec;
            const beast::error_code ec = co_await pause(step, parser, until);
            if (ec) co_return ec;
        }
    }

    // Where reading stopped: the parser has what it was to get, or reading failed
    // (`finished`, `ec` says which); or it is to go on once the transport is ready (`wait`,
    // `want` says for which way) or the thread's other connections had their turn (`yield`).
    struct ReadStep {
        enum Kind : uint8_t { finished, wait, yield };

        Kind kind;
        net::Io want = net::Io::wantRead;
        beast::error_code ec = {};
    };

    // Feeds the parser what is buffered and what the transport has now, until it has the head
    // (empty lines before the request line skipped, a minor version past 1 served as
    // HTTP/1.1) or the whole message, or must stop. Bytes already buffered are parsed first;
    // the transport is read only once it may have bytes since it last ran dry, so an idle
    // connection costs no failed read.
    template <class Parser>
    ReadStep readSome(Parser& parser, Until until) {
        for (;;) {
            if (until == Until::head ? parser.is_header_done() : parser.is_done()) {
                return {ReadStep::finished};
            }
            if (buffer_.size() > 0 &&
                (until == Until::whole || parser.got_some() || skipEmptyLines())) {
                beast::error_code ec;
                const std::span<char> bytes = buffer_.bytes();
                buffer_.consume(
                    parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec));
                if (!ec) continue;
                if (until == Until::head && ec == beast_http::error::bad_version) {
                    const std::optional<int> revised = reviseVersion(bufferBytes());
                    if (revised == 0) continue;  // parsed again, as HTTP/1.1
                    if (revised) return {ReadStep::finished, {}, ec};
                    // The request line is still coming.
                } else if (ec != beast_http::error::need_more) {
                    return {ReadStep::finished, {}, ec};
                }
            }
            const std::span<char> space = buffer_.room();
            const net::IoResult r = io_.read(space.data(), space.size());
            switch (r.status) {
                case net::Io::done:
                    buffer_.commit(r.bytes);
                    if (counters_) counters_->bytesReceived.add(r.bytes);
                    if (until == Until::head && !headStarted_) {
                        headStarted_ = true;
                        patience_.until = deadlineAfter(settings_.headerTimeout);
                    }
                    // A body that keeps arriving must not keep the thread from its other
                    // connections.
                    if (++readsInARow_ > kTurnsBeforeYield) {
                        patience_.waited = true;
                        readsInARow_ = 0;
                        return {ReadStep::yield};
                    }
                    continue;
                case net::Io::end: {
                    if (!parser.got_some()) {
                        return {ReadStep::finished, {}, beast_http::error::end_of_stream};
                    }
                    beast::error_code ec;
                    parser.put_eof(ec);
                    return {ReadStep::finished, {}, ec};
                }
                case net::Io::failed:
                    return {ReadStep::finished, {}, systemError(errno)};
                case net::Io::wantRead:
                case net::Io::wantWrite:
                    patience_.waited = true;
                    readsInARow_ = 0;
                    return {ReadStep::wait, r.status};
            }
        }
    }

    // What a read that stopped short awaits before it goes on: the transport, bounded in time,
    // or its turn. The queued answers leave first, for nothing more is to be answered before
    // the client sends again. With none queued, the usual case, the wait is the awaiting
    // task's own: no task of its own is made. A connection with nothing of its next request
    // yet is idle while it waits, which a drain may end. Awaiting it gives what ended the wait,
    // if it did not end ready.
    class Pause {
    public:
        Pause(Http1Connection& connection, net::Io want, bool keptAliveIdle, bool idle)
            : connection_(&connection), keptAliveIdle_(keptAliveIdle) {
            wait_.emplace(
                connection.io_.ready(want, connection.patience_.nextWaitEnd(keptAliveIdle)));
            if (idle) idle_.emplace(connection.idle_, connection.io_);
        }

        Pause(runtime::Task<beast::error_code>&& task) : task_(std::move(task)) {}

        bool await_ready() const noexcept { return !task_ && wait_->await_ready(); }

        std::coroutine_handle<> await_suspend(std::coroutine_handle<> waiter) noexcept {
            if (task_) return task_->await_suspend(waiter);
            wait_->await_suspend(waiter);
            return std::noop_coroutine();
        }

        beast::error_code await_resume() {
            if (task_) return task_->await_resume();
            if (wait_->await_resume()) return {};
            // A kept-alive connection closed for its silence has not timed out.
            metrics::WireCounters* const counters = connection_->counters_;
            if (counters && !keptAliveIdle_ && connection_->patience_.lastWaitTimedOut()) {
                counters->timeouts.add();
            }
            return systemError(ETIMEDOUT);
        }

    private:
        using Wait =
            decltype(std::declval<Stream&>().ready(net::Io::wantRead, Clock::time_point()));

        Http1Connection* connection_ = nullptr;
        bool keptAliveIdle_ = false;
        std::optional<Wait> wait_;
        std::optional<exchange::IdleConnections::Waiting> idle_;
        std::optional<runtime::Task<beast::error_code>> task_;
    };

    template <class Parser>
    Pause pause(const ReadStep& step, const Parser& parser, Until until) {
        if (step.kind == ReadStep::yield) return giveTurn();
        const bool keptAliveIdle = until == Until::head && !headStarted_;
        const bool idle = !parser.got_some() && buffer_.size() == 0;
        if (!out_.empty()) return flushThenWait(step.want, keptAliveIdle, idle);
        return Pause(*this, step.want, keptAliveIdle, idle);
    }

private:
    std::span<char> bufferBytes() { return buffer_.bytes(); }

    runtime::Task<beast::error_code> giveTurn() {
        const bool yielded = co_await yieldTurn();
        co_return yielded ? beast::error_code() : systemError(EPIPE);
    }

    runtime::Task<beast::error_code> flushThenWait(net::Io want, bool keptAliveIdle, bool idle) {
        const bool flushed = co_await flush(false);
        if (!flushed) co_return systemError(EPIPE);
        co_return co_await Pause(*this, want, keptAliveIdle, idle);
    }

    // The rest of a flush that had to wait.
    runtime::Task<bool> flushed(runtime::Soon<bool> written, size_t bytes) {
        const bool sent = co_await written;
        exchange::countSent(counters_, sent, bytes, patience_.waitEnd);
        out_.clear();
        co_return sent;
    }

    // An answer whose body is a file region: the head waits in the kernel for the file's first
    // bytes, so both leave in the same segments.
    runtime::Task<bool> writeFile(const http::Response& response) {
        const bool headSent = co_await flush(true);
        if (!headSent) co_return false;
        const bool sent = co_await sendFileAll(
            io_, patience_, response.file->fd(), response.fileOffset, response.fileLength);
        exchange::countSent(counters_, sent, response.fileLength, patience_.waitEnd);
        co_return sent;
    }

    // A deadline `span` from the time of the loop's batch, which is near enough for spans of
    // seconds and saves a clock read per request; none for 0.
    Clock::time_point deadlineAfter(std::chrono::seconds span) const {
        return span.count() > 0 ? io_.loop().wokeAt() + span : Clock::time_point::max();
    }

    // Drops the empty lines a request line may come after; false while what is buffered
    // leaves the parser nothing to look at yet.
    bool skipEmptyLines() {
        const std::span<char> bytes = buffer_.bytes();
        if (bytes[0] != '\r' && bytes[0] != '\n') return true;  // as nearly every request
        const std::optional<size_t> empty = emptyLinesAt({bytes.data(), bytes.size()});
        if (!empty) return false;
        buffer_.consume(*empty);
        return buffer_.size() > 0;
    }

    Stream& io_;
    const exchange::ConnectionSettings& settings_;
    exchange::IdleConnections& idle_;
    const std::string remote_;
    ReadBuffer buffer_;  // outlives each request: it may hold pipelined bytes
    std::string out_;    // answers not sent yet; its storage is kept
    net::Patience patience_;
    unsigned readsInARow_ = 0;  // without a wait, in the read going on
    bool keptAlive_ = false;    // a request was read before the one coming
    bool headStarted_ = false;  // a byte of the coming request is in, or it is the first
    metrics::WireCounters* const counters_;
};

template <net::Transport Stream>
runtime::Task<void> serveHttp1(Stream& io,
                               const exchange::ConnectionSettings& settings,
                               exchange::IdleConnections& idle,
                               std::string remote) {
    Http1Connection<Stream> connection(io, settings, idle, std::move(remote));
    for (;;) {
        exchange::ContextPool::Lease lease;
        HeadReader head(lease);
        std::optional<RequestParser> body;  // only for a request with a body
        connection.startRequest();
        // The head is read here rather than in a task of its own: a request whose bytes are
        // in, or come after one wait, costs no coroutine frame. A head that a body follows is
        // read again by Beast's parser, made for it in `body`, which frames the body.
        beast::error_code ec;
        for (;;) {
            using Until = typename Http1Connection<Stream>::Until;
            const auto step = connection.readSome(head, Until::head);
            if (step.kind == step.finished) {
                ec = step.ec;
                break;
            }
            ec = co_await connection.pause(step, head, Until::head);
            if (ec) break;
        }
        if (!ec && head.facts().hasBody()) {
            body.emplace(lease);
            body->frameBodyOnly();
            ec = co_await connection.readUntil(*body, Http1Connection<Stream>::Until::head);
        }
        connection.headRead();
        if (ec) {
            if (ec == beast_http::error::end_of_stream) break;  // a clean close between requests
            co_return co_await connection.refuseHead(ec);
        }
        const exchange::InFlight inFlight(connection.counters());
        http::Context& ctx = *lease;
        http::Request& request = ctx.request;
        request.remoteAddr = connection.remote();
        const net::TransportPeer peer = io.peer();
        request.tls = peer.tls;
        request.clientCertSubject = peer.certificateSubject;
        const HeadFacts& facts = head.facts();
        if (const Refusal refusal = finishHead(facts, request); refusal.status) {
            co_return co_await connection.refuse(refusal);
        }

        const bool dispatched = !isOptionsAsterisk(request);
        const uint64_t wanted = dispatched ? settings.handler.bodyWanted(request) : 0;
        exchange::BodyPlan plan = exchange::planBody(request, wanted);
        const bool bodyStarted = connection.bytesWaiting();
        BodyRead bodyRead = BodyRead::ready;
        if (body) {
            bodyRead =
                co_await connection.readBody(*body, request, facts.expectsContinue, wanted, plan);
        }
        if (bodyRead == BodyRead::malformed) co_return co_await connection.refuse(400);
        if (bodyRead == BodyRead::broken) break;
        if (dispatched) {
            if (!dispatch(settings, ctx, "http")) break;
        } else {
            ctx.response.writeHeader(200);
            ctx.response.headers.set("Content-Length", "0");
        }

        // Once a drain began, each connection ends after the answer it is giving.
        const bool keepAlive =
            exchange::keepAliveAfter(
                facts.keepAlive, request, facts.expectsContinue, plan, bodyStarted) &&
            !idle.draining();
        if (!co_await connection.writeResponse(
                ctx.response, keepAlive, facts.version == 10, request.method == "HEAD")) {
            break;
        }
        if (!keepAlive) co_return co_await connection.endAfterAnswer(plan);
        if (plan == exchange::BodyPlan::drain) {
            const bool drained = co_await connection.drain(*body);
            if (!drained) co_return co_await connection.endAfterAnswer(plan);
        }
        if (connection.turnToOthers()) {
            const bool yielded = co_await connection.yieldTurn();
            if (!yielded) break;
        }
    }
    co_await connection.close();
}

extern template runtime::Task<void> serveHttp1<net::PlainTransport>(
    net::PlainTransport&,
    const exchange::ConnectionSettings&,
    exchange::IdleConnections&,
    std::string);
extern template runtime::Task<void> serveHttp1<net::TlsTransport>(
    net::TlsTransport&,
    const exchange::ConnectionSettings&,
    exchange::IdleConnections&,
    std::string);

}  // namespace http1
