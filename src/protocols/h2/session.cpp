#include "protocols/h2/session.hpp"

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"
#include "http/status.hpp"
#include "protocols/exchange/answer_fields.hpp"
#include "protocols/exchange/body_plan.hpp"
#include "protocols/exchange/body_sink.hpp"
#include "protocols/exchange/context_pool.hpp"
#include "protocols/exchange/dispatch.hpp"
#include "protocols/exchange/wire_counting.hpp"
#include "protocols/h2/stream_head.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <nghttp2/nghttp2.h>
#include <optional>
#include <unistd.h>
#include <vector>

namespace h2 {

namespace {

// Fields an HTTP/2 answer must not carry (RFC 9113 section 8.2.2), and Date, set here.
bool leftOut(std::string_view name) {
    return base::iequals(name, "Connection") || base::iequals(name, "Keep-Alive") ||
           base::iequals(name, "Proxy-Connection") || base::iequals(name, "Transfer-Encoding") ||
           base::iequals(name, "Upgrade") || base::iequals(name, "Date");
}

// A field's text as HTTP/2 carries it: names in lower case, no line break or NUL in values.
void appendFieldText(std::string& out, std::string_view text, bool name) {
    for (char c : text) {
        if (name && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        out.push_back(c);
    }
}

constexpr size_t kFrameHeaderBytes = 9;
// nghttp2 frames DATA of at most 16 KiB, whatever larger frames the client takes.
constexpr size_t kLargestDataFrame = kFrameHeaderBytes + 16384;

// Answers past this take turns with the connection's other streams.
constexpr uint64_t kIncrementalAbove = 64 * 1024;

int64_t nowSecond() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// One stream's request and answer, from its first HEADERS until it closes.
struct Http2Session::Stream {
    explicit Stream(int32_t id, metrics::WireCounters* counters)
        : id(id), lease(exchange::ContextPool::pool().take()), inFlight(counters) {}

    http::Context& ctx() { return *lease; }

    const int32_t id;
    exchange::ContextPool::Lease lease;
    exchange::InFlight inFlight;
    StreamHead head;
    bool headDone = false;
    bool remoteOpen = false;  // the client has not ended its side yet
    // The body dispatch takes, while it comes: how much it takes and where it goes.
    bool takingBody = false;
    uint64_t wanted = 0;
    uint64_t received = 0;
    base::UniqueFd spool;
    std::optional<exchange::BodySink> sink;
    bool served = false;
    // The answer's body: the bytes framed so far, and those of them written out.
    uint64_t bodyFramed = 0;
    uint64_t bodyWritten = 0;
    uint64_t bodySize = 0;

    // The next `n` bytes of the body, after their frame's header in `out`: read from the file
    // straight into place, or copied once from memory. False when the file ended early.
    bool writeBody(OutputBuffer& out, size_t n) {
        const http::Response& response = ctx().response;
        char* into = out.extend(n);
        if (response.file) {
            const uint64_t from = response.fileOffset + bodyWritten;
            for (size_t got = 0; got < n;) {
                const ssize_t r =
                    ::pread(response.file->fd(), into + got, n - got, off_t(from + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                got += size_t(r);
            }
        } else {
            const std::string_view body =
                response.sharedBody ? response.sharedSlice : std::string_view(response.body);
            std::memcpy(into, body.data() + bodyWritten, n);
        }
        bodyWritten += n;
        return true;
    }
};

// nghttp2's callbacks, each handed the session as its user data.
struct Http2Session::Callbacks {
    static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
            return 0;
        }
        Http2Session& self = of(user);
        if (self.counters_) self.counters_->http2Streams.add();
        self.streams_.emplace(frame->hd.stream_id,
                              std::make_unique<Stream>(frame->hd.stream_id, self.counters_));
        return 0;
    }

    static int header(nghttp2_session*,
                      const nghttp2_frame* frame,
                      const uint8_t* name,
                      size_t nameLength,
                      const uint8_t* value,
                      size_t valueLength,
                      uint8_t,
                      void* user) {
        Stream* stream = of(user).find(frame->hd.stream_id);
        // Trailers are read and ignored.
        if (!stream || stream->headDone) return 0;
        stream->head.add({reinterpret_cast<const char*>(name), nameLength},
                         {reinterpret_cast<const char*>(value), valueLength},
                         stream->ctx().request);
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Session& self = of(user);
        const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS: {
                Stream* stream = self.find(frame->hd.stream_id);
                if (!stream) return 0;
                if (!stream->headDone) {
                    stream->headDone = true;
                    stream->remoteOpen = !endStream;
                    self.headersDone(*stream, endStream);
                } else if (endStream) {
                    stream->remoteOpen = false;
                    self.bodyDone(*stream);
                }
                return 0;
            }
            case NGHTTP2_DATA:
                if (endStream) {
                    if (Stream* stream = self.find(frame->hd.stream_id)) {
                        stream->remoteOpen = false;
                        self.bodyDone(*stream);
                    }
                }
                return 0;
            case NGHTTP2_RST_STREAM:
                self.countReset(frame->rst_stream.error_code);
                self.streamReset();
                return 0;
            default:
                return 0;
        }
    }

    static int dataChunk(
        nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
        Http2Session& self = of(user);
        if (Stream* stream = self.find(id)) {
            self.takeBody(*stream, {reinterpret_cast<const char*>(data), length});
        }
        return 0;
    }

    static int streamClosed(nghttp2_session*, int32_t id, uint32_t, void* user) {
        of(user).streams_.erase(id);
        return 0;
    }

    static int frameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Http2Session& self = of(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self.countReset(frame->rst_stream.error_code);
            return 0;
        }
        // An answer that ended while the client still sends a body nobody reads: the client
        // is told to stop (RFC 9113 section 8.1).
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            Stream* stream = self.find(frame->hd.stream_id);
            if (stream && stream->remoteOpen) {
                nghttp2_submit_rst_stream(
                    self.session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
            }
        }
        return 0;
    }

    // Frames the body without its bytes: they go out in sendData, with no copy into nghttp2.
    static ssize_t readBody(nghttp2_session*,
                            int32_t,
                            uint8_t*,
                            size_t length,
                            uint32_t* flags,
                            nghttp2_data_source* source,
                            void*) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        const size_t n = size_t(std::min<uint64_t>(length, stream.bodySize - stream.bodyFramed));
        stream.bodyFramed += n;
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        if (stream.bodyFramed == stream.bodySize) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    // A DATA frame readBody framed: its header, then its bytes (no padding is ever chosen).
    static int sendData(nghttp2_session*,
                        nghttp2_frame*,
                        const uint8_t* header,
                        size_t length,
                        nghttp2_data_source* source,
                        void* user) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        Http2Session& self = of(user);
        OutputBuffer& out = *self.output_;
        // nghttp2 goes on to the next frame within one call: the output stops at its limit,
        // and this frame is asked for again in the next produce().
        if (out.size() >= self.outputLimit_) return NGHTTP2_ERR_WOULDBLOCK;
        const size_t start = out.size();
        out.append({reinterpret_cast<const char*>(header), kFrameHeaderBytes});
        if (!stream.writeBody(out, length)) {
            // A file that shrank under the answer ends its stream.
            out.truncate(start);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        return 0;
    }
};

Http2Session::Http2Session(const exchange::ConnectionSettings& settings,
                           const Http2Options& options,
                           Http2Peer peer)
    : settings_(settings), peer_(std::move(peer)), counters_(settings.counters()) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::streamClosed);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::frameSent);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::sendData);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        throw std::bad_alloc();
    }
    // The preface is checked here, as the client sends it.
    nghttp2_option_set_no_recv_client_magic(option, 0);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) throw std::bad_alloc();

    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initialWindowSize},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, options.maxFrameSize},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(StreamHead::kListLimit)},
        // Streams are answered as they come: a priority tree would cost without a use.
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    if (options.initialWindowSize > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE) {
        nghttp2_session_set_local_window_size(
            session_, NGHTTP2_FLAG_NONE, 0, int32_t(options.initialWindowSize));
    }
    if (counters_) counters_->http2Connections.add();
}

Http2Session::~Http2Session() {
    nghttp2_session_del(session_);
}

bool Http2Session::receive(std::string_view bytes) {
    const ssize_t n = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (n >= 0) return true;
    // A fatal error: nothing more is taken. A flood of frames whose answers the client does
    // not read, or a header block in endless CONTINUATION frames, is told why.
    if (n == NGHTTP2_ERR_FLOODED || n == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    } else if (n != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        nghttp2_session_terminate_session(session_, NGHTTP2_INTERNAL_ERROR);
    }
    return false;
}

void Http2Session::produce(OutputBuffer& out, size_t limit) {
    // A DATA frame past the limit fits too, so the buffer is not grown (and copied) by halves.
    out.reserve(limit + kLargestDataFrame);
    output_ = &out;
    outputLimit_ = limit;
    while (out.size() < limit) {
        const size_t before = out.size();
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) break;
        // A DATA frame's bytes are appended by sendData, during the call.
        if (n > 0) {
            out.append({reinterpret_cast<const char*>(data), size_t(n)});
        } else if (out.size() == before) {
            break;
        }
    }
    output_ = nullptr;
}

bool Http2Session::open() const {
    return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
}

void Http2Session::goAway() {
    if (goingAway_) return;
    goingAway_ = true;
    nghttp2_submit_goaway(session_,
                          NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR,
                          nullptr,
                          0);
}

Http2Session::Stream* Http2Session::find(int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::countReset(uint32_t error) {
    if (!counters_ || error == NGHTTP2_NO_ERROR) return;
    if (error == NGHTTP2_REFUSED_STREAM) {
        counters_->http2StreamsRefused.add();
    } else {
        counters_->http2StreamsReset.add();
    }
}

void Http2Session::streamReset() {
    const int64_t second = nowSecond();
    if (second != resetSecond_) {
        const int64_t refill = (second - resetSecond_) * kResetsPerSecond;
        resetTokens_ = uint32_t(std::min<int64_t>(kResetBurst, resetTokens_ + refill));
        resetSecond_ = second;
    }
    if (resetTokens_ > 0) {
        --resetTokens_;
        return;
    }
    // Opening streams and cancelling them at once (CVE-2023-44487): the client goes.
    goingAway_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::headersDone(Stream& stream, bool endStream) {
    http::Request& request = stream.ctx().request;
    request.remoteAddr = peer_.remote;
    request.tls = peer_.tls;
    request.clientCertSubject = peer_.clientCertSubject;
    if (const int status = stream.head.finish(request, endStream)) return refuse(stream, status);
    if (request.method == "OPTIONS" && request.target == "*") {
        http::Response& response = stream.ctx().response;
        response.writeHeader(200);
        response.headers.set("Content-Length", "0");
        return answer(stream);
    }
    stream.wanted = settings_.handler.bodyWanted(request);
    switch (exchange::planBody(request, stream.wanted)) {
        case exchange::BodyPlan::memory:
            stream.takingBody = true;
            stream.sink = exchange::BodySink::memory(request.body);
            return;
        case exchange::BodyPlan::spool:
            stream.takingBody = true;
            // Where no temporary file can be made, the body is read into memory.
            stream.spool = base::UniqueFd(exchange::openSpoolFile());
            stream.sink = stream.spool.fd() >= 0 ? exchange::BodySink::file(stream.spool.fd())
                                                 : exchange::BodySink::memory(request.body);
            return;
        case exchange::BodyPlan::overLimit:
            request.bodyOverLimit = true;
            return serve(stream);
        case exchange::BodyPlan::none:
        case exchange::BodyPlan::drain:
        case exchange::BodyPlan::unread:
            // A body dispatch does not look at is dropped as it comes.
            return serve(stream);
    }
}

void Http2Session::takeBody(Stream& stream, std::string_view bytes) {
    if (!stream.takingBody) return;
    stream.received += bytes.size();
    http::Request& request = stream.ctx().request;
    if (stream.received > stream.wanted) {
        // Longer than dispatch takes: it answers now (413), and the rest is dropped.
        stream.takingBody = false;
        request.body.clear();
        request.bodyOverLimit = true;
        stream.spool = base::UniqueFd();
        return serve(stream);
    }
    if (!stream.sink->put(bytes)) {
        stream.takingBody = false;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Session::bodyDone(Stream& stream) {
    if (!stream.takingBody) return;
    stream.takingBody = false;
    http::Request& request = stream.ctx().request;
    if (stream.spool.fd() >= 0) {
        auto mapped = std::make_shared<const http::SpooledBody>(stream.spool.release(),
                                                                size_t(stream.sink->size()));
        if (!mapped->mapped()) {
            nghttp2_submit_rst_stream(
                session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
            return;
        }
        request.spooled = std::move(mapped);
    }
    serve(stream);
}

void Http2Session::serve(Stream& stream) {
    if (stream.served) return;
    stream.served = true;
    if (!exchange::dispatch(settings_, stream.ctx(), "http2")) {
        // A failure the handler did not recover ends the stream without an answer.
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    answer(stream);
}

void Http2Session::refuse(Stream& stream, int status) {
    stream.served = true;
    if (counters_) counters_->refuse(status);
    http::Response& response = stream.ctx().response;
    response.writeHeader(status);
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    std::string body = std::to_string(status);
    body.append(" ").append(http::reasonPhrase(status));
    response.body = std::move(body);
    submit(stream, true);
}

void Http2Session::answer(Stream& stream) {
    const http::Context& ctx = stream.ctx();
    const http::Response& response = ctx.response;
    const bool withBody = ctx.request.method != "HEAD" && response.sendBody &&
                          exchange::bodyAllowed(response.statusOrOk());
    submit(stream, withBody);
}

void Http2Session::submit(Stream& stream, bool withBody) {
    const http::Response& response = stream.ctx().response;
    const int status = response.statusOrOk();
    // The texts first, then the fields that point into them, so none moves under a pointer.
    // nghttp2 copies both as the answer is submitted: they are the thread's, reused from answer
    // to answer.
    thread_local std::string text;
    thread_local std::vector<size_t> ends;  // where the status, then each name and value, ends
    thread_local std::vector<nghttp2_nv> fields;
    text.clear();
    ends.clear();
    fields.clear();
    auto append = [&](std::string_view value, bool name) {
        appendFieldText(text, value, name);
        ends.push_back(text.size());
    };
    exchange::appendDecimal(text, uint64_t(status));
    ends.push_back(text.size());
    bool hasLength = false;
    for (const http::Headers::Field& f : response.headers.fields()) {
        if (leftOut(f.name)) continue;
        if (base::iequals(f.name, "Content-Length")) {
            if (!exchange::bodyAllowed(status)) continue;
            hasLength = true;
        }
        append(f.name, true);
        append(f.value, false);
    }
    response.forEachRenderedField([&](std::string_view name, std::string_view value) {
        append(name, true);
        append(value, false);
    });
    if (response.renderedLength) hasLength = true;
    if (!hasLength && exchange::bodyAllowed(status)) {
        append("content-length", true);
        exchange::appendDecimal(text, response.bodySize());
        ends.push_back(text.size());
    }
    append("date", true);
    append(exchange::httpDate(), false);

    auto piece = [&](size_t i) {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return std::pair(reinterpret_cast<uint8_t*>(text.data() + from), ends[i] - from);
    };
    static constexpr char kStatus[] = ":status";
    const auto [statusText, statusLength] = piece(0);
    fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                      statusText,
                      sizeof kStatus - 1,
                      statusLength,
                      NGHTTP2_NV_FLAG_NONE});
    for (size_t i = 1; i + 1 < ends.size(); i += 2) {
        const auto [name, nameLength] = piece(i);
        const auto [value, valueLength] = piece(i + 1);
        fields.push_back({name, value, nameLength, valueLength, NGHTTP2_NV_FLAG_NONE});
    }

    stream.bodySize = withBody ? response.bodySize() : 0;
    // A large answer goes out incrementally (RFC 9218), its DATA in turn with the other
    // streams', instead of whole before any of theirs.
    if (stream.bodySize > kIncrementalAbove) {
        const nghttp2_extpri shared{NGHTTP2_EXTPRI_DEFAULT_URGENCY, 1};
        nghttp2_session_change_extpri_stream_priority(session_, stream.id, &shared, 0);
    }
    nghttp2_data_provider body{};
    body.source.ptr = &stream;
    body.read_callback = Callbacks::readBody;
    nghttp2_submit_response(
        session_, stream.id, fields.data(), fields.size(), stream.bodySize > 0 ? &body : nullptr);
}

}  // namespace h2
