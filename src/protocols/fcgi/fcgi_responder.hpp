#pragma once

#include "base/unique_fd.hpp"
#include "http/status.hpp"
#include "net/transport.hpp"
#include "protocols/exchange/answer_fields.hpp"
#include "protocols/exchange/body_plan.hpp"
#include "protocols/exchange/body_sink.hpp"
#include "protocols/exchange/connection_settings.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/exchange/dispatch.hpp"
#include "protocols/exchange/drain.hpp"
#include "protocols/exchange/wire_counting.hpp"
#include "protocols/fcgi/cgi_head.hpp"
#include "protocols/fcgi/fcgi_records.hpp"
#include "protocols/fcgi/fcgi_request.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <vector>

namespace fcgi {

// Serves the FastCGI responder role on the transport, for the web server in front. The records
// of several requests may interleave on the connection; each request is dispatched once its
// STDIN has ended, and its answer goes back as a CGI head ("Status: 200 OK" and the header
// lines) and the body in STDOUT records, then END_REQUEST. The connection ends when the web
// server closes it, after a request that did not ask to keep it, or at a record that breaks
// the protocol, which is reported as an error line. Once its server drains, it ends when no
// request is in progress: after an answer, or while it waits idle (`idle`). `peer` is the web
// server's side of the connection as error lines show it. The connection of the plain transport
// is compiled once, in fcgi_responder.cpp.
template <net::Transport Stream>
runtime::Task<void> serveFastCgi(Stream& io,
                                 const exchange::ConnectionSettings& settings,
                                 exchange::IdleConnections& idle,
                                 std::string peer);

using Clock = runtime::EventLoop::Clock;

// The PARAMS still coming on one connection, of all its requests together, may be as long as
// the head of an HTTP request.
constexpr size_t kMaxParamsBytes = 1 << 20;
// What a request keeps of its PARAMS storage for the next request; more goes back.
constexpr size_t kKeptParamsBytes = 16 * 1024;
// Requests in progress on one connection; a web server that begins more is told it overloads
// this responder.
constexpr size_t kMaxRequestsInFlight = 32;
// What one STDOUT record carries at most: a multiple of eight, so only the last of an answer
// needs padding.
constexpr size_t kStdoutChunk = kFcgiMaxContent - kFcgiMaxContent % 8;
// Room for a request's records as nginx sends them; a buffer filled by part of one record
// grows once to room for the largest record behind the part of one read before it.
constexpr size_t kFirstReadBufferBytes = 16 * 1024;
constexpr size_t kReadBufferBytes = 2 * kFcgiMaxRecordBytes;
// Answers waiting to go out are written once they are this large, even while the records
// already read would give more.
constexpr size_t kFlushAboveBytes = 64 * 1024;
// A body up to this size is copied behind the head, so the answer leaves in one write.
constexpr size_t kInlineBodyBytes = 16 * 1024;
// Answers from this size on get the transport's room for large writes.
constexpr size_t kLargeBodyBytes = 32 * 1024;
// Answers given back to back, or reads in a row, before the connection lets its thread's other
// connections in.
constexpr unsigned kTurnsBeforeYield = net::Patience::kTurnsBeforeYield;

constexpr char kZeros[8] = {};

// Every connection holds a descriptor, so the process takes no more than its limit of them.
inline uint64_t connectionLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return uint64_t(limit.rlim_cur);
}

// A request whose records are still coming.
struct OpenRequest {
    uint16_t id = 0;
    bool keepConnection = false;
    std::optional<exchange::InFlight> inFlight;  // counted in flight from the end of its PARAMS on
    std::string params;                          // the PARAMS stream until it ends, then none
    Clock::time_point paramsUntil;               // by when they must have ended
    exchange::ContextPool::Lease context;
    std::string_view refusal;  // the request is answered 400 with this instead of dispatched
    uint64_t bodyLeft = 0;     // bytes of the declared body still to come
    bool keepsBody = false;    // they go to the sink (dispatch reads them)
    base::UniqueFd spool;
    exchange::BodySink sink = exchange::BodySink::discard();

    bool paramsEnded() const { return inFlight.has_value(); }
};

// What a record leads to.
enum class Step : uint8_t {
    next,    // on to the next record
    answer,  // a request is complete: dispatch it and answer
    close,   // the connection ends after what is pending is written
    fail,    // the record broke the protocol: the connection ends with an error line
};

template <net::Transport Stream>
class FcgiConnection {
public:
    FcgiConnection(Stream& io,
                   const exchange::ConnectionSettings& settings,
                   exchange::IdleConnections& idle,
                   std::string peer)
        : io_(io),
          settings_(settings),
          idle_(idle),
          peer_(std::move(peer)),
          counters_(settings.counters()),
          in_(std::make_unique<char[]>(kFirstReadBufferBytes)) {
        patience_.eachWait = settings.timeout;
    }

    runtime::Task<void> serve() {
        // The first request is bounded as a head from the connection's start.
        idleUntil_ = exchange::ConnectionSettings::deadlineAfter(settings_.headerTimeout);
        co_await serveRecords();
        if (!fault_.empty()) {
            settings_.log.httpServerMessage("fcgi: closing the connection from " + peer_ + ": " +
                                            fault_);
        }
        if (!pending_.empty()) co_await flush();
        io_.shutdown();
    }

private:
    Step fail(std::string text) {
        fault_ = std::move(text);
        return Step::fail;
    }

    // Takes the records as they arrive until the connection is to end.
    runtime::Task<void> serveRecords() {
        unsigned readsInARow = 0;
        for (;;) {
            for (;;) {
                const FcgiRecordRead read =
                    readFcgiRecord({in_.get() + begin_, size_t(end_ - begin_)});
                if (read.badVersion) {
                    fault_ =
                        "a record of version " + std::to_string(uint8_t(in_[begin_])) + ", not 1";
                    co_return;
                }
                if (read.size == 0) break;
                begin_ += read.size;
                OpenRequest* complete = nullptr;
                const Step step = take(read.record, complete);
                if (step == Step::answer) {
                    if (!co_await answer(*complete)) co_return;
                    continue;
                }
                if (step != Step::next) co_return;
                if (pending_.size() >= kFlushAboveBytes && !co_await flush()) co_return;
            }
            // What is left is part of one record: it moves to the front, behind it the room
            // for the next read.
            std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
            if (end_ == capacity_) grow();
            if (!pending_.empty() && !co_await flush()) co_return;

            const bool idle = inFlight_.empty() && end_ == 0;
            const net::IoResult r = io_.read(in_.get() + end_, capacity_ - end_);
            switch (r.status) {
                case net::Io::done:
                    // A request begins with its first byte.
                    if (idle)
                        beginUntil_ =
                            exchange::ConnectionSettings::deadlineAfter(settings_.headerTimeout);
                    end_ += r.bytes;
                    if (counters_) counters_->bytesReceived.add(r.bytes);
                    // A long STDIN must not keep the thread from its other connections.
                    if (++readsInARow > kTurnsBeforeYield) {
                        patience_.waited = true;
                        readsInARow = 0;
                        co_await io_.loop().yield();
                    }
                    continue;
                case net::Io::end:
                case net::Io::failed:
                    co_return;
                case net::Io::wantRead:
                case net::Io::wantWrite: {
                    patience_.waited = true;
                    readsInARow = 0;
                    patience_.until = idle ? idleUntil_ : readBound();
                    // A kept-alive connection closed for its silence has not timed out.
                    const bool keptAliveIdle = idle && keptAlive_;
                    auto wait = io_.ready(r.status, patience_.nextWaitEnd(keptAliveIdle));
                    // No request in progress and none begun: idle, which a drain may end.
                    std::optional<exchange::IdleConnections::Waiting> waiting;
                    if (idle) waiting.emplace(idle_, io_);
                    if (!co_await wait) {
                        if (counters_ && !keptAliveIdle && patience_.lastWaitTimedOut()) {
                            counters_->timeouts.add();
                        }
                        co_return;
                    }
                    continue;
                }
            }
        }
    }

    // The end of a read wait while records are coming: the PARAMS of each request begun must
    // end in their time, and a request's first record in the time of a head.
    Clock::time_point readBound() const {
        if (inFlight_.empty()) return beginUntil_;
        Clock::time_point until = Clock::time_point::max();
        for (const auto& request : inFlight_) {
            if (!request->paramsEnded()) until = std::min(until, request->paramsUntil);
        }
        return until;
    }

    void grow() {
        auto larger = std::make_unique<char[]>(kReadBufferBytes);
        std::memcpy(larger.get(), in_.get(), end_);
        in_ = std::move(larger);
        capacity_ = kReadBufferBytes;
    }

    Step take(const FcgiRecord& record, OpenRequest*& complete) {
        if (record.requestId == kFcgiManagementId) {
            if (record.type == uint8_t(FcgiType::getValues)) return answerValues(record.content);
            appendFcgiUnknownType(pending_, record.type);
            return Step::next;
        }
        switch (FcgiType(record.type)) {
            case FcgiType::beginRequest:
                return begin(record);
            case FcgiType::abortRequest:
                return abort(record.requestId);
            case FcgiType::params:
                return params(record);
            case FcgiType::stdIn:
                return input(record, complete);
            case FcgiType::data:
                return Step::next;  // the second stream of the filter role, which no one begins
            default:
                appendFcgiUnknownType(pending_, record.type);
                return Step::next;
        }
    }

    OpenRequest* find(uint16_t id) const {
        for (const auto& request : inFlight_) {
            if (request->id == id) return request.get();
        }
        return nullptr;
    }

    // The request is done with; its storage waits for the next one.
    void finish(OpenRequest& request) {
        request.inFlight.reset();
        dropParams(request);
        request.context.reset();
        request.refusal = {};
        request.bodyLeft = 0;
        request.keepsBody = false;
        request.spool.reset();
        request.sink = exchange::BodySink::discard();
        const auto at = std::find_if(
            inFlight_.begin(), inFlight_.end(), [&](const auto& r) { return r.get() == &request; });
        spare_.push_back(std::move(*at));
        inFlight_.erase(at);
        if (inFlight_.empty()) {
            keptAlive_ = true;
            idleUntil_ = exchange::ConnectionSettings::deadlineAfter(settings_.idleTimeout);
            // Bytes already read begin the next request now.
            beginUntil_ = exchange::ConnectionSettings::deadlineAfter(settings_.headerTimeout);
        }
    }

    Step answerValues(std::string_view content) {
        FcgiPairReader pairs(content);
        std::string body;
        bool connections = false;
        bool requests = false;
        bool multiplexes = false;
        std::string_view name;
        std::string_view value;
        while (pairs.next(name, value)) {
            if (name == "FCGI_MAX_CONNS" && !connections) {
                appendFcgiPair(body, name, std::to_string(connectionLimit()));
                connections = true;
            } else if (name == "FCGI_MAX_REQS" && !requests) {
                appendFcgiPair(
                    body, name, std::to_string(connectionLimit() * kMaxRequestsInFlight));
                requests = true;
            } else if (name == "FCGI_MPXS_CONNS" && !multiplexes) {
                appendFcgiPair(body, name, "1");
                multiplexes = true;
            }
        }
        if (pairs.malformed()) return fail("GET_VALUES that are not name-value pairs");
        appendFcgiRecord(pending_, FcgiType::getValuesResult, kFcgiManagementId, body);
        return Step::next;
    }

    Step begin(const FcgiRecord& record) {
        const uint16_t id = record.requestId;
        FcgiBeginRequest begun;
        if (!parseFcgiBeginRequest(record.content, begun)) {
            return fail("BEGIN_REQUEST of " + std::to_string(record.content.size()) +
                        " bytes for request " + std::to_string(id) + ", not 8");
        }
        if (find(id)) {
            return fail("BEGIN_REQUEST for request " + std::to_string(id) +
                        ", which is in progress");
        }
        if (begun.role != kFcgiResponder || inFlight_.size() >= kMaxRequestsInFlight) {
            appendFcgiEndRequest(pending_,
                                 id,
                                 0,
                                 begun.role != kFcgiResponder ? FcgiProtocolStatus::unknownRole
                                                              : FcgiProtocolStatus::overloaded);
            return begun.keepConnection ? Step::next : Step::close;
        }
        if (spare_.empty()) {
            inFlight_.push_back(std::make_unique<OpenRequest>());
        } else {
            inFlight_.push_back(std::move(spare_.back()));
            spare_.pop_back();
        }
        OpenRequest& request = *inFlight_.back();
        request.id = id;
        request.keepConnection = begun.keepConnection;
        request.paramsUntil = exchange::ConnectionSettings::deadlineAfter(settings_.headerTimeout);
        return Step::next;
    }

    Step abort(uint16_t id) {
        OpenRequest* request = find(id);
        if (!request) return Step::next;
        const bool keep = request->keepConnection;
        finish(*request);
        appendFcgiEndRequest(pending_, id, 0, FcgiProtocolStatus::requestComplete);
        return keep ? Step::next : Step::close;
    }

    Step params(const FcgiRecord& record) {
        OpenRequest* request = find(record.requestId);
        if (!request) return Step::next;
        const std::string id = std::to_string(record.requestId);
        if (request->paramsEnded()) return fail("PARAMS for request " + id + " after their end");
        if (!record.content.empty()) {
            const std::string limit = std::to_string(kMaxParamsBytes);
            if (request->params.size() + record.content.size() > kMaxParamsBytes) {
                return fail("the PARAMS of request " + id + " pass " + limit + " bytes");
            }
            if (paramsComing() + record.content.size() > kMaxParamsBytes) {
                return fail("the PARAMS of the requests in progress pass " + limit +
                            " bytes together");
            }
            request->params.append(record.content);
            return Step::next;
        }
        request->inFlight.emplace(counters_);
        request->context = exchange::ContextPool::pool().take();
        http::Request& r = request->context->request;
        const CgiParamsResult result = requestFromParams(request->params, peer_, r);
        dropParams(*request);  // the request holds what it needs of them now
        if (!result.parsed)
            return fail("the PARAMS of request " + id + " are not name-value pairs");
        request->refusal = result.refusal;
        if (!request->refusal.empty()) return Step::next;
        chooseBodySink(*request, r);
        return Step::next;
    }

    static void dropParams(OpenRequest& request) {
        if (request.params.capacity() > kKeptParamsBytes) {
            std::string().swap(request.params);
        } else {
            request.params.clear();
        }
    }

    // Bytes of the PARAMS streams not ended yet, of every request in progress.
    size_t paramsComing() const {
        size_t bytes = 0;
        for (const auto& request : inFlight_) bytes += request->params.size();
        return bytes;
    }

    // Where the body's bytes go as STDIN brings them: all of STDIN is read whatever dispatch
    // takes of it, since the records of other requests may come behind it.
    void chooseBodySink(OpenRequest& request, http::Request& r) {
        request.bodyLeft = r.contentLength.value_or(0);
        switch (exchange::planBody(r, settings_.handler.bodyWanted(r))) {
            case exchange::BodyPlan::memory:
                request.sink = exchange::BodySink::memory(r.body);
                request.keepsBody = true;
                break;
            case exchange::BodyPlan::spool:
                // Where no temporary file can be made, the body is read into memory.
                request.spool.reset(exchange::openSpoolFile());
                request.sink = request.spool ? exchange::BodySink::file(request.spool.fd())
                                             : exchange::BodySink::memory(r.body);
                request.keepsBody = true;
                break;
            case exchange::BodyPlan::overLimit:
                r.bodyOverLimit = true;
                break;
            case exchange::BodyPlan::none:
            case exchange::BodyPlan::drain:
            case exchange::BodyPlan::unread:
                break;
        }
    }

    Step input(const FcgiRecord& record, OpenRequest*& complete) {
        OpenRequest* request = find(record.requestId);
        if (!request) return Step::next;
        if (!request->paramsEnded()) {
            return fail("STDIN for request " + std::to_string(record.requestId) +
                        " before the end of its PARAMS");
        }
        if (record.content.empty()) {
            complete = request;
            return Step::answer;
        }
        // Bytes past the declared length are no part of the body.
        const std::string_view kept = record.content.substr(
            0, size_t(std::min<uint64_t>(request->bodyLeft, record.content.size())));
        if (!kept.empty()) {
            if (request->keepsBody && !request->sink.put(kept)) {
                return fail("the body of request " + std::to_string(record.requestId) +
                            " could not be kept: " + std::strerror(errno));
            }
            request->bodyLeft -= kept.size();
        }
        return Step::next;
    }

    // Dispatches the complete request and answers it; false when the connection is to end.
    runtime::Task<bool> answer(OpenRequest& request) {
        http::Context& ctx = *request.context;
        http::Request& r = ctx.request;
        if (request.refusal.empty() && request.bodyLeft > 0) {
            request.refusal = "the body is shorter than CONTENT_LENGTH";
        }
        if (request.refusal.empty() && request.spool) {
            const uint64_t size = request.sink.size();
            auto mapped = std::make_shared<const http::SpooledBody>(request.spool.release(), size);
            if (!mapped->mapped()) {
                fault_ = "the body of request " + std::to_string(request.id) +
                         " could not be mapped: " + std::strerror(ENOMEM);
                co_return false;
            }
            r.spooled = std::move(mapped);
        }
        if (!request.refusal.empty()) {
            refuse(ctx.response, request.refusal);
        } else if (!dispatch(settings_, ctx, "fcgi")) {
            co_return false;
        }
        const uint16_t id = request.id;
        const bool keep = request.keepConnection;
        if (!co_await writeAnswer(id, ctx.response, r.method == "HEAD")) co_return false;
        finish(request);
        // Once a drain began, the connection ends with the last request in progress.
        if (!keep || (idle_.draining() && inFlight_.empty())) co_return false;
        if (turnToOthers()) co_await io_.loop().yield();
        co_return true;
    }

    // A request the server answers itself: 400 with a plain-text body.
    static void refuse(http::Response& response, std::string_view detail) {
        response.reset();
        response.writeHeader(400);
        response.headers.set("Content-Type", "text/plain; charset=utf-8");
        response.write("400 ");
        response.write(http::reasonPhrase(400));
        response.write(": ");
        response.write(detail);
    }

    // STDOUT records of the request holding `bytes`, into what is pending.
    void appendStdout(uint16_t id, std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t n = std::min(bytes.size(), kStdoutChunk);
            appendFcgiRecord(pending_, FcgiType::stdOut, id, bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }

    // The answer: head, body (none for HEAD), the end of STDOUT and END_REQUEST. Small answers
    // wait in what is pending; a large body is written from where it lies, a record at a time.
    runtime::Task<bool> writeAnswer(uint16_t id, const http::Response& response, bool headOnly) {
        composeCgiHead(head_, response);
        patience_.until = Clock::time_point::max();  // only each wait is bounded
        const bool sendBody =
            !headOnly && response.sendBody && exchange::bodyAllowed(response.statusOrOk());
        std::string_view body;
        if (sendBody && !response.file) {
            body = response.sharedBody ? response.sharedSlice : std::string_view(response.body);
        }
        if (sendBody && (response.file || body.size() >= kLargeBodyBytes)) io_.expectLargeWrites();
        if (body.size() <= kInlineBodyBytes) {
            head_.append(body);
            body = {};
        }
        appendStdout(id, head_);
        if (sendBody && response.file) {
            if (!co_await sendFileRecords(
                    id, response.file->fd(), response.fileOffset, response.fileLength)) {
                co_return false;
            }
        } else if (!body.empty() && !co_await sendRecords(id, body)) {
            co_return false;
        }
        appendFcgiHeader(pending_, FcgiType::stdOut, id, 0, 0);
        appendFcgiEndRequest(pending_, id, 0, FcgiProtocolStatus::requestComplete);
        co_return true;
    }

    // The body in STDOUT records, each written behind its header without a copy.
    runtime::Task<bool> sendRecords(uint16_t id, std::string_view body) {
        while (!body.empty()) {
            const size_t n = std::min(body.size(), kStdoutChunk);
            const uint8_t padding = fcgiPadding(n);
            appendFcgiHeader(pending_, FcgiType::stdOut, id, n, padding);
            const bool sent = co_await writeAll(io_, patience_, pending_, body.substr(0, n), true);
            exchange::countSent(counters_, sent, pending_.size() + n, patience_.waitEnd);
            if (!sent) co_return false;
            pending_.assign(kZeros, padding);
            body.remove_prefix(n);
        }
        co_return true;
    }

    // The file region in STDOUT records, each sent from the file behind its header.
    runtime::Task<bool> sendFileRecords(uint16_t id, int file, uint64_t offset, uint64_t length) {
        while (length > 0) {
            const size_t n = size_t(std::min<uint64_t>(length, kStdoutChunk));
            const uint8_t padding = fcgiPadding(n);
            appendFcgiHeader(pending_, FcgiType::stdOut, id, n, padding);
            bool sent = co_await writeAll(io_, patience_, pending_, {}, true);
            exchange::countSent(counters_, sent, pending_.size(), patience_.waitEnd);
            if (sent) {
                sent = co_await sendFileAll(io_, patience_, file, offset, n);
                exchange::countSent(counters_, sent, n, patience_.waitEnd);
            }
            if (!sent) co_return false;
            pending_.assign(kZeros, padding);
            offset += n;
            length -= n;
        }
        co_return true;
    }

    runtime::Task<bool> flush() {
        patience_.until = Clock::time_point::max();
        const bool written = co_await writeAll(io_, patience_, pending_);
        exchange::countSent(counters_, written, pending_.size(), patience_.waitEnd);
        pending_.clear();
        co_return written;
    }

    bool turnToOthers() { return patience_.turnToOthers(); }

    Stream& io_;
    const exchange::ConnectionSettings& settings_;
    exchange::IdleConnections& idle_;
    const std::string peer_;
    metrics::WireCounters* const
        counters_;                // this thread's of the listener; null: nothing is counted
    std::unique_ptr<char[]> in_;  // records read, from begin_ to end_
    size_t capacity_ = kFirstReadBufferBytes;
    size_t begin_ = 0;
    size_t end_ = 0;
    std::string pending_;  // records to write, in order
    std::string head_;     // of each answer; its storage is kept
    std::vector<std::unique_ptr<OpenRequest>> inFlight_;
    std::vector<std::unique_ptr<OpenRequest>> spare_;
    net::Patience patience_;
    bool keptAlive_ = false;        // a request was finished
    Clock::time_point idleUntil_;   // of the wait with no request in progress
    Clock::time_point beginUntil_;  // of the wait for the rest of a request's first record
    std::string fault_;             // why the protocol was broken, for the error line
};

template <net::Transport Stream>
runtime::Task<void> serveFastCgi(Stream& io,
                                 const exchange::ConnectionSettings& settings,
                                 exchange::IdleConnections& idle,
                                 std::string peer) {
    FcgiConnection<Stream> connection(io, settings, idle, std::move(peer));
    co_await connection.serve();
}

extern template runtime::Task<void> serveFastCgi<net::PlainTransport>(
    net::PlainTransport&,
    const exchange::ConnectionSettings&,
    exchange::IdleConnections&,
    std::string);

}  // namespace fcgi
