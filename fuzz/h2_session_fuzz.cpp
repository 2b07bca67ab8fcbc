// The server side of an HTTP/2 connection on bytes any client controls: the input, after the
// connection preface (prepended here), goes into an Http2Session as the connection hands it
// what it reads, and what the session produces is drained as the connection writes it. A small
// handler answers: a fixed body, the request's body echoed, a large body, a file's region (and
// one longer than its file), a failure.
//
// The first byte chooses the reads: 0 hands the rest over at once, n cuts it into reads of n
// bytes. Every drain must be whole frames, each well-formed for its type; a session that
// refused the connection must have nothing left to do once its last words are out.

#include "base/unique_fd.hpp"
#include "check.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "protocols/exchange/connection_settings.hpp"
#include "protocols/h2/session.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kWriteBytes = 64 * 1024;  // the connection's gathering of output

constexpr size_t kFileBytes = 40 * 1024;

// A file of kFileBytes, made once.
std::shared_ptr<const base::UniqueFd> bodyFile() {
    static const auto file = [] {
        auto made = std::make_shared<const base::UniqueFd>(::memfd_create("body", 0));
        const std::string bytes(kFileBytes, 'f');
        FUZZ_CHECK(::write(made->fd(), bytes.data(), bytes.size()) == ssize_t(bytes.size()));
        return made;
    }();
    return file;
}

class FuzzHandler : public http::Handler {
public:
    uint64_t bodyWanted(const http::Request& request) const override {
        return request.path == "/echo" ? 64 * 1024 : 0;
    }

    void serve(http::Context& ctx) override {
        const http::Request& request = ctx.request;
        http::Response& response = ctx.response;
        if (request.path == "/fail") throw std::runtime_error("handler failed");
        if (request.path == "/abandon") {
            response.abandon = true;
            return;
        }
        if (request.bodyOverLimit) {
            response.writeHeader(413);
            return;
        }
        response.headers.set("Content-Type", "text/plain");
        if (request.path == "/echo") {
            response.write(request.bodyBytes());
        } else if (request.path == "/file") {
            response.sendFile(bodyFile(), 100, kFileBytes - 100);
        } else if (request.path == "/short") {
            response.sendFile(bodyFile(), 0, 2 * kFileBytes);
        } else if (request.path == "/large") {
            response.write(std::string(200 * 1024, 'x'));
        } else {
            response.write("hello\n");
        }
    }
};

uint32_t bigEndian(std::string_view bytes, size_t at, size_t n) {
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i) value = value << 8 | uint8_t(bytes[at + i]);
    return value;
}

// Frames the server sends: each whole, of a known type, on the stream its type belongs to,
// with the length its type has.
void checkFrames(std::string_view out) {
    size_t at = 0;
    while (at < out.size()) {
        FUZZ_CHECK(out.size() - at >= 9);
        const uint32_t length = bigEndian(out, at, 3);
        const uint8_t type = uint8_t(out[at + 3]);
        const uint32_t stream = bigEndian(out, at + 5, 4);
        FUZZ_CHECK((stream & 0x80000000u) == 0);
        FUZZ_CHECK(out.size() - at - 9 >= length);
        switch (type) {
            case 0x0:  // DATA
            case 0x1:  // HEADERS
            case 0x9:  // CONTINUATION
                FUZZ_CHECK(stream != 0 && stream % 2 == 1);
                break;
            case 0x3:  // RST_STREAM
                FUZZ_CHECK(stream != 0 && length == 4);
                break;
            case 0x4:  // SETTINGS
                FUZZ_CHECK(stream == 0 && length % 6 == 0);
                break;
            case 0x6:  // PING
                FUZZ_CHECK(stream == 0 && length == 8);
                break;
            case 0x7:  // GOAWAY
                FUZZ_CHECK(stream == 0 && length >= 8);
                break;
            case 0x8:  // WINDOW_UPDATE
                FUZZ_CHECK(length == 4);
                break;
            default:  // no PRIORITY, PUSH_PROMISE or extension frame leaves a server
                FUZZ_CHECK(false);
        }
        at += 9 + length;
    }
}

// What the connection would write now.
std::string drain(h2::Http2Session& session) {
    std::string all;
    for (;;) {
        h2::OutputBuffer out;
        session.produce(out, kWriteBytes);
        if (out.empty()) return all;
        all += out.view();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzHandler handler;
    static logging::Logger& log = *[] {
        auto* quiet = new logging::Logger();
        quiet->setOutputs({});
        return quiet;
    }();
    static const exchange::ConnectionSettings settings{handler, log};
    h2::Http2Options options;
    options.maxConcurrentStreams = 16;

    if (size == 0) return 0;
    const size_t readBytes = data[0];
    std::string input(kPreface);
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    h2::Http2Session session(settings, options, h2::Http2Peer{"192.0.2.1:4711", false, ""});
    const std::string first = drain(session);
    // The server speaks first: its SETTINGS.
    FUZZ_CHECK(first.size() >= 9 && first[3] == 0x4);
    checkFrames(first);

    bool refused = false;
    for (size_t at = 0; at < input.size() && !refused;) {
        const size_t n =
            readBytes == 0 ? input.size() - at : std::min(readBytes, input.size() - at);
        refused = !session.receive(std::string_view(input).substr(at, n));
        at += n;
        checkFrames(drain(session));
        FUZZ_CHECK(session.streams() <= options.maxConcurrentStreams);
    }
    if (refused) FUZZ_CHECK(!session.open());
    // A drain ends it cleanly too: GOAWAY leaves in whole frames.
    session.goAway();
    checkFrames(drain(session));
    return 0;
}
