/*
 * Runs the server's HTTP/2 session in memory against nghttp2's own client session, with no socket
 * between them. A test queues frames on the client with request() and sendBody(), then exchange()
 * carries bytes both ways until neither side moves. The server hands finished requests to the
 * recording handler, while the client's callbacks sort what comes back into answers_ by stream id.
 * Queueing alone moves nothing, so checks come after an exchange(). The last test carries the
 * bytes by hand instead, to look at the size of each produce().
 */
#include "base/unique_fd.hpp"
#include "http/handler.hpp"
#include "logging/logger.hpp"
#include "protocols/exchange/connection_settings.hpp"
#include "protocols/h2/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Answers "hello\n", the body it was sent for /echo (up to 1 KiB of it), for /rendered "a{}"
// with its fields rendered beforehand, or for /file the region of `file` it was given; keeps
// what it saw.
class RecordingHandler : public http::Handler {
public:
    // The descriptor is shared, so the handler's own reference keeps the file open while an answer
    // is still being read from it.
    struct FileRegion {
        std::shared_ptr<const base::UniqueFd> file;
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    // Strings of its own, the body copied out of the request's bytes: the checks read them after
    // serve() has returned.
    struct Seen {
        std::string method, path, host, version, body;
    };

    // Only /echo asks for a body; for other paths zero says that none is wanted.
    uint64_t bodyWanted(const http::Request& request) const override {
        return request.path == "/echo" ? 1024 : 0;
    }

    void serve(http::Context& ctx) override {
        const http::Request& r = ctx.request;
        seen.push_back({r.method, r.path, r.host, r.version, std::string(r.bodyBytes())});
        if (r.path == "/rendered") {
            ctx.response.renderedFields = "Content-Type: text/css\r\nContent-Length: 3\r\n";
            // The rendered text already has its Content-Length, 3 for the bytes of "a{}", and the
            // flag says so. A second one added by the session would reach the client as "3, 3",
            // since onHeader joins repeated fields.
            ctx.response.renderedLength = true;
            ctx.response.write("a{}");
            return;
        }
        ctx.response.headers.set("Content-Type", "text/plain");
        if (r.path == "/file") {
            ctx.response.sendFile(file.file, file.offset, file.length);
            return;
        }
        ctx.response.write(r.path == "/echo" ? r.bodyBytes() : "hello\n");
    }

    std::vector<Seen> seen;
    FileRegion file;
};

// What the client got on one stream.
struct Answer {
    // Empty until a header block arrives, which is how a test tells that a stream got no answer.
    std::string status;
    std::map<std::string, std::string> fields;
    std::string body;
    std::vector<uint8_t> frames;  // the types of the frames received, in order
    bool closed = false;
    // Zero is also NGHTTP2_NO_ERROR, so this means something only once `closed` holds.
    uint32_t closeCode = 0;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A server session and nghttp2's own client session, each fed what the other produced.
class Http2SessionTest : public testing::Test {
protected:
    Http2SessionTest() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
        // The client would refuse to send a header block whose fields, uncompressed, pass
        // 64 KiB: the list-limit case needs it to.
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // 7,500 fields of 108 bytes of name and value come to 810,000 bytes, which 4 MiB leaves
        // ample room for.
        nghttp2_option_set_max_send_header_block_length(option, 4 << 20);
        // `this` comes back to each callback as `user`. nghttp2 copies the callbacks and the
        // option into the session, so both can be freed right after.
        nghttp2_session_client_new2(&client_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 wants a SETTINGS frame, even an empty one, first after the client's preface.
        // nghttp2 sends the preface itself but leaves the SETTINGS to its user; queued here, it
        // goes ahead of any request.
        nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }

    ~Http2SessionTest() override { nghttp2_session_del(client_); }

    // Opens a stream; `body` follows in one DATA frame, or none when `ends` holds.
    int32_t request(const std::string& method,
                    const std::string& path,
                    Fields more = {},
                    bool ends = true) {
        // The pseudo-header fields must stand before the regular ones, so `more` is appended
        // behind them.
        Fields fields = {{":method", method},
                         {":scheme", "https"},
                         {":authority", "example.com"},
                         {":path", path}};
        fields.insert(fields.end(), more.begin(), more.end());
        std::vector<nghttp2_nv> nv;
        for (auto& [name, value] : fields) {
            // The entries point into `fields`, which has to stay unchanged until the submit below.
            // With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values there, so the local
            // strings may go afterwards.
            nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                          reinterpret_cast<uint8_t*>(value.data()),
                          name.size(),
                          value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        }
        // A stream id of -1 opens a new stream. The id is returned at once, before anything is
        // sent, so a test can queue several requests and look up their answers later.
        return nghttp2_submit_headers(client_,
                                      ends ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE,
                                      -1,
                                      nullptr,
                                      nv.data(),
                                      nv.size(),
                                      nullptr);
    }

    // The rest of a stream's body, ending it.
    void sendBody(int32_t stream, std::string body) {
        // nghttp2 calls readBody only while it is sending, after this function has returned, so
        // the body must live in the fixture. A map keeps its elements in place when others are
        // added, so the pointer handed over stays good.
        bodies_[stream] = std::move(body);
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodies_[stream];
        provider.read_callback = readBody;
        nghttp2_submit_data(client_, NGHTTP2_FLAG_END_STREAM, stream, &provider);
    }

    // Until neither side has anything more to say.
    void exchange() {
        // One round sends all the client has, then takes one helping from the server. What one
        // side receives may give the other something to say, such as a WINDOW_UPDATE that frees
        // more DATA, so the loop ends only after a round in which nothing moved. A body larger
        // than the initial window of 65,535 bytes needs several rounds.
        for (bool moved = true; moved;) {
            moved = false;
            const uint8_t* data = nullptr;
            // `data` points into the client session and holds only until the next call, so each
            // piece is fed to the server before another is asked for. Zero means that nothing is
            // left to send.
            for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) > 0;) {
                ASSERT_TRUE(server_.receive({reinterpret_cast<const char*>(data), size_t(n)}));
                moved = true;
            }
            h2::OutputBuffer out;
            server_.produce(out, 1 << 20);
            if (!out.empty()) {
                // Anything but the full size means that the client failed on the server's bytes:
                // nghttp2 returns a negative code on a fatal error.
                ASSERT_EQ(
                    nghttp2_session_mem_recv(
                        client_, reinterpret_cast<const uint8_t*>(out.view().data()), out.size()),
                    ssize_t(out.size()));
                moved = true;
            }
        }
    }

    static Http2SessionTest& of(void* user) { return *static_cast<Http2SessionTest*>(user); }

    static int onHeader(nghttp2_session*,
                        const nghttp2_frame* frame,
                        const uint8_t* name,
                        size_t nameLength,
                        const uint8_t* value,
                        size_t valueLength,
                        uint8_t,
                        void* user) {
        // Indexing creates the stream's Answer on its first event, so no callback needs to know
        // whether another came before it.
        Answer& answer = of(user).answers_[frame->hd.stream_id];
        const std::string n(reinterpret_cast<const char*>(name), nameLength);
        const std::string v(reinterpret_cast<const char*>(value), valueLength);
        if (n == ":status") {
            answer.status = v;
        } else if (auto [it, fresh] = answer.fields.emplace(n, v); !fresh) {
            it->second += ", " + v;  // a field sent twice shows as a list
        }
        return 0;
    }

    static int onData(
        nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
        // nghttp2 may hand over one DATA frame in several chunks, so the body is appended to here
        // and frames are counted in onFrame.
        of(user).answers_[id].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
    }

    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        // Stream 0 carries the connection's own frames, such as SETTINGS, which belong to no
        // answer.
        if (frame->hd.stream_id != 0) {
            of(user).answers_[frame->hd.stream_id].frames.push_back(frame->hd.type);
        }
        return 0;
    }

    // Called when both ends have finished the stream as well as when it was reset; the code tells
    // the two apart.
    static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
        Answer& answer = of(user).answers_[id];
        answer.closed = true;
        answer.closeCode = code;
        return 0;
    }

    // Gives the next bytes of the string that sendBody() stored and cuts them off its front, so
    // the string is always what remains. EOF is flagged together with the last bytes, which lets
    // END_STREAM go on that same frame; an empty body gives zero bytes and EOF at once.
    static ssize_t readBody(nghttp2_session*,
                            int32_t,
                            uint8_t* into,
                            size_t length,
                            uint32_t* flags,
                            nghttp2_data_source* source,
                            void*) {
        std::string& rest = *static_cast<std::string*>(source->ptr);
        const size_t n = std::min(length, rest.size());
        std::memcpy(into, rest.data(), n);
        rest.erase(0, n);
        if (rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    // The order of the members matters: settings_ is built from handler_ and log_, and server_
    // from settings_, so each must be declared after what it uses.
    RecordingHandler handler_;
    logging::Logger log_;
    exchange::ConnectionSettings settings_{handler_, log_};
    h2::Http2Session server_{
        settings_, h2::Http2Options{}, h2::Http2Peer{"192.0.2.7:4711", false, ""}};
    nghttp2_session* client_ = nullptr;
    std::map<int32_t, Answer> answers_;
    std::map<int32_t, std::string> bodies_;
};

TEST_F(Http2SessionTest, AnswersGetInHeadersThenData) {
    const int32_t id = request("GET", "/a%20b?x=1");
    exchange();

    ASSERT_EQ(handler_.seen.size(), 1u);
    EXPECT_EQ(handler_.seen[0].method, "GET");
    // The path reaches the handler decoded and without its query.
    EXPECT_EQ(handler_.seen[0].path, "/a b");
    EXPECT_EQ(handler_.seen[0].host, "example.com");
    EXPECT_EQ(handler_.seen[0].version, "HTTP/2.0");
    const Answer& answer = answers_[id];
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.fields.at("content-type"), "text/plain");
    EXPECT_EQ(answer.fields.at("content-length"), "6");
    EXPECT_TRUE(answer.fields.count("date"));
    EXPECT_EQ(answer.body, "hello\n");
    // Exactly these two frames: the end of the stream comes on the DATA frame itself, with no
    // empty frame or RST_STREAM behind it.
    EXPECT_EQ(answer.frames, (std::vector<uint8_t>{NGHTTP2_HEADERS, NGHTTP2_DATA}));
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.closeCode, NGHTTP2_NO_ERROR);
    EXPECT_EQ(server_.streams(), 0u);
    EXPECT_TRUE(server_.open());
}

// Fields an answer carries rendered go into HEADERS as fields of their own, the length once.
TEST_F(Http2SessionTest, SendsRenderedFieldsAsFields) {
    const int32_t id = request("GET", "/rendered");
    exchange();
    const Answer& answer = answers_[id];
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.fields.at("content-type"), "text/css");
    EXPECT_EQ(answer.fields.at("content-length"), "3");
    EXPECT_EQ(answer.body, "a{}");
}

TEST_F(Http2SessionTest, ReadsPostBodyBeforeServing) {
    // The declared 7 is the length of "a=1&b=2", sent below. The stream is left open so that the
    // server holds a complete head with its body still to come.
    const int32_t id = request("POST", "/echo", {{"content-length", "7"}}, false);
    exchange();
    // The head alone does not dispatch: the body comes first.
    EXPECT_TRUE(handler_.seen.empty());
    sendBody(id, "a=1&b=2");
    exchange();

    ASSERT_EQ(handler_.seen.size(), 1u);
    EXPECT_EQ(handler_.seen[0].body, "a=1&b=2");
    EXPECT_EQ(answers_[id].status, "200");
    EXPECT_EQ(answers_[id].body, "a=1&b=2");
    EXPECT_EQ(server_.streams(), 0u);
}

TEST_F(Http2SessionTest, ForgetsStreamResetByClientAndKeepsConnection) {
    // Left without its end, the request stays unfinished, so the server still holds the stream
    // when the reset arrives.
    const int32_t reset = request("POST", "/echo", {}, false);
    exchange();
    EXPECT_EQ(server_.streams(), 1u);
    nghttp2_submit_rst_stream(client_, NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
    exchange();
    EXPECT_EQ(server_.streams(), 0u);
    EXPECT_TRUE(handler_.seen.empty());
    // Neither the handler nor the client heard of the request: it was dropped without an answer.
    EXPECT_TRUE(answers_[reset].status.empty());

    const int32_t next = request("GET", "/");
    exchange();
    EXPECT_EQ(answers_[next].status, "200");
    EXPECT_EQ(handler_.seen.size(), 1u);
}

// A stream the server cannot make a request of is answered on that stream; the connection
// serves the next one.
struct RefusedCase {
    std::string name;
    std::string path;
    Fields more;
    std::string status;
};

class Http2SessionRefuses : public Http2SessionTest,
                            public testing::WithParamInterface<RefusedCase> {};

TEST_P(Http2SessionRefuses, OnTheStreamAlone) {
    const RefusedCase& c = GetParam();
    const int32_t refused = request("GET", c.path, c.more);
    // Queued before any byte moves, so the good request is already behind the refused one when the
    // server starts to answer.
    const int32_t next = request("GET", "/after");
    exchange();

    const Answer& answer = answers_[refused];
    EXPECT_EQ(answer.status, c.status);
    // The refusal carries a body that opens with its own status, such as "400 ".
    EXPECT_EQ(answer.body.substr(0, 4), c.status + " ");
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.closeCode, NGHTTP2_NO_ERROR);
    // One request seen, and it is the second: the refused one never reached the handler.
    ASSERT_EQ(handler_.seen.size(), 1u);
    EXPECT_EQ(handler_.seen[0].path, "/after");
    EXPECT_EQ(answers_[next].status, "200");
    EXPECT_TRUE(server_.open());
}

// Fields of 140 bytes each (as the list counts them): past 1 MiB in 7,500, which HPACK sends
// as one byte each once the first is in its table.
Fields pastTheListLimit() {
    // A name of 8 bytes, a value of 100 and the 32 that HTTP/2 counts for each field make 140;
    // 7,500 of them make 1,050,000, just over the 1,048,576 of 1 MiB.
    return Fields(7500, {"x-filler", std::string(100, 'f')});
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    Http2SessionRefuses,
    testing::Values(RefusedCase{"fragment_in_path", "/a#b", {}, "400"},
                    RefusedCase{"bad_escape_in_path", "/a%zzb", {}, "400"},
                    RefusedCase{"header_list_past_limit", "/", pastTheListLimit(), "431"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A file's region leaves in DATA frames of at most 16 KiB each, read from the file; a file
// shorter than the region it was to give resets its stream, and the connection serves the next.
struct FileCase {
    std::string name;
    size_t fileBytes;
    // Offset and length together may pass fileBytes; that is the case in which the stream is
    // reset.
    uint64_t offset;
    uint64_t length;
    size_t dataFrames;
    uint32_t closeCode;
};

class Http2SessionFileBody : public Http2SessionTest,
                             public testing::WithParamInterface<FileCase> {};

TEST_P(Http2SessionFileBody, LeavesInFramesOfTheFile) {
    const FileCase& c = GetParam();
    std::string content(c.fileBytes, '\0');
    // The letters repeat every 26 bytes, and neither 16,384 nor 5,000 is a multiple of 26. A frame
    // sent twice, left out or read from the wrong offset therefore shows up as different text.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i * 7 % 26);
    auto file = std::make_shared<const base::UniqueFd>(::memfd_create("body", 0));
    ASSERT_GE(file->fd(), 0);
    // The write leaves the descriptor's position at the end of the file, so a read that went by
    // the position would find nothing.
    ASSERT_EQ(::write(file->fd(), content.data(), content.size()), ssize_t(content.size()));
    handler_.file = {file, c.offset, c.length};

    const int32_t id = request("GET", "/file");
    exchange();
    // Asked for only after the first stream is over, so it shows that the connection outlived a
    // reset.
    const int32_t next = request("GET", "/after");
    exchange();

    const Answer& answer = answers_[id];
    EXPECT_EQ(answer.status, "200");
    // The length announced is the region's, even when the file turns out shorter. By then status
    // and fields have left and cannot be taken back, so a reset is what tells the client that the
    // body is incomplete.
    EXPECT_EQ(answer.fields.at("content-length"), std::to_string(c.length));
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.closeCode, c.closeCode);
    EXPECT_EQ(std::count(answer.frames.begin(), answer.frames.end(), NGHTTP2_DATA),
              ptrdiff_t(c.dataFrames));
    if (c.closeCode == NGHTTP2_NO_ERROR) {
        EXPECT_EQ(answer.body, content.substr(c.offset, c.length));
    } else {
        // What did leave is the file's own bytes, in whole frames.
        EXPECT_EQ(answer.body, content.substr(c.offset, answer.body.size()));
        EXPECT_EQ(answer.body.size() % 16384, 0u);
    }
    EXPECT_EQ(answers_[next].status, "200");
    EXPECT_EQ(answers_[next].body, "hello\n");
    EXPECT_EQ(server_.streams(), 0u);
}

// The frame counts follow from 16,384 bytes a frame. 100,000 bytes fill six (98,304) and need a
// seventh; 40,000 fill two (32,768) and need a third. Of the 20,000 bytes in the short file one
// full frame leaves, and the 3,616 behind it cannot fill the next, so the stream is reset.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Http2SessionFileBody,
    testing::Values(
        FileCase{"whole_file", 100000, 0, 100000, 7, NGHTTP2_NO_ERROR},
        FileCase{"region_from_an_offset", 100000, 5000, 40000, 3, NGHTTP2_NO_ERROR},
        FileCase{"file_shorter_than_its_region", 20000, 0, 50000, 1, NGHTTP2_INTERNAL_ERROR}),
    [](const testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// Each produce() stops within a frame of its limit, however much the client's windows let the
// server send: the connection writes what it gathered before it takes more.
TEST_F(Http2SessionTest, ProduceStopsWithinAFrameOfItsLimit) {
    // The setting widens the window of each stream and the call below that of the connection
    // (stream 0). Both must reach the server before the request, hence the exchange(): with the
    // default 65,535 bytes the windows, not the limit, would stop the output.
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30};
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, &window, 1);
    nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    exchange();
    const std::string content(1 << 20, 'b');
    auto file = std::make_shared<const base::UniqueFd>(::memfd_create("body", 0));
    ASSERT_EQ(::write(file->fd(), content.data(), content.size()), ssize_t(content.size()));
    handler_.file = {file, 0, content.size()};
    const int32_t id = request("GET", "/file");
    const uint8_t* data = nullptr;
    // Carried by hand, since exchange() would go on to take the answer under its own limit of 1
    // MiB.
    for (ssize_t n; (n = nghttp2_session_mem_send(client_, &data)) > 0;) {
        ASSERT_TRUE(server_.receive({reinterpret_cast<const char*>(data), size_t(n)}));
    }

    constexpr size_t kLimit = 64 * 1024;
    size_t produced = 0;
    // Nothing the client queues is sent back during this loop; windows of 1 GiB cover the whole 1
    // MiB body without an update.
    for (h2::OutputBuffer out; !answers_[id].closed; out.clear()) {
        server_.produce(out, kLimit);
        // An empty round would never close the stream, so without this check a stalled server
        // would keep the loop running forever.
        ASSERT_FALSE(out.empty());
        // The last frame may start just below the limit and run past it by its 9-byte header and
        // 16,384 bytes of payload: 65,536 + 9 + 16,384 = 81,929.
        EXPECT_LE(out.size(), kLimit + 9 + 16384);
        produced += out.size();
        ASSERT_EQ(nghttp2_session_mem_recv(
                      client_, reinterpret_cast<const uint8_t*>(out.view().data()), out.size()),
                  ssize_t(out.size()));
    }
    // The frame headers and the HEADERS frame come on top of the content.
    EXPECT_GT(produced, content.size());
    EXPECT_EQ(answers_[id].body, content);
}

}  // namespace
