// Load and faults against the real binary: many connections at once, clients that vanish,
// slow clients, malformed floods, huge declared bodies, files rewritten while served and a
// standard output that fails or fills up. After each, the process must be alive, answer, and
// give back the descriptors (and, roughly, the memory) it took.
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <libdeflate.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Connection;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;
using e2e::StandardOutput;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// AddressSanitizer keeps freed memory in quarantine, and both sanitizers bring their own
// allocator and shadow memory: resident size says nothing there.
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

constexpr long kMemorySlackKiB = 16 * 1024;
constexpr size_t kCacheLimit = 102400;  // the default StaticCacheFileSize

// The most a socket's send buffer may grow to on this machine.
size_t largestSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return std::max<size_t>(most, 4 << 20);
}

// Above the cache limit, so served from disk with sendfile on every request, and larger than
// twice what a send buffer holds: the kernel cannot take the whole answer off the service's
// hands, so a client that stops reading stalls the service's writes.
const std::string kLargeFile(2 * largestSendBuffer() + kCacheLimit, 'L');
// Within the cache limit: served from memory with one gathered write.
const std::string kCachedFile(kCacheLimit, 'C');

struct Baseline {
    int descriptors = 0;
    long residentKiB = 0;
};

// What the idle process holds once every I/O thread has served a connection (each thread's
// event loop opens its descriptors with its first connection, and connections are handed to
// the threads in turn) and the cached file is in the cache (a larger entry keeps a memory
// file open).
Baseline settle(Service& service) {
    const int count = 2 * int(std::max(1u, std::thread::hardware_concurrency())) + 2;
    {
        std::vector<std::unique_ptr<Connection>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Connection>(service.port()));
        }
        for (auto& c : clients) c->send(requestText("GET", "/kelvra/version"));
        for (auto& c : clients) EXPECT_EQ(c->read().status, 200);
    }
    service.get("/swagger/cached.bin");
    std::this_thread::sleep_for(200ms);
    return {service.openDescriptors(), service.residentKiB()};
}

// Alive, answering, its descriptors back to the baseline (closing may take a moment) and its
// memory near it.
void expectRecovered(Service& service, const Baseline& baseline) {
    ASSERT_TRUE(service.running()) << service.err();
    EXPECT_EQ(service.get("/kelvra/version").status, 200);
    EXPECT_LE(service.waitForDescriptorsAtMost(baseline.descriptors), baseline.descriptors);
    if (kMemoryIsMeasurable) {
        EXPECT_LE(service.residentKiB(), baseline.residentKiB + kMemorySlackKiB)
            << "baseline " << baseline.residentKiB << " KiB";
    }
}

// A connection whose receive buffer is one page, so a large answer cannot be buffered whole
// on the client's side and the server is still sending when the client leaves.
std::unique_ptr<Connection> narrowConnection(int port) {
    return std::make_unique<Connection>(port, 4096);
}

// Runs `work(i)` for i in [0, count) on `threads` threads; a failure to connect fails the test.
template <class Work>
void inParallel(int count, int threads, Work work) {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i; (i = next++) < count;) {
                try {
                    work(i);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(failures.load(), 0) << "connections refused";
}

// Options for a service whose memory is measured. A fixed allocation threshold keeps large
// buffers out of the heap: freed, they go back to the system at once, so resident size
// follows what the service holds rather than what the allocator keeps for reuse.
Options measured(std::string conf = "") {
    Options options;
    options.conf = std::move(conf);
    options.env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072";
    return options;
}

Options withSwagger(std::string conf = "") {
    Options options = measured(std::move(conf));
    options.files["swagger/index.html"] = "<p>docs</p>";
    options.files["swagger/large.bin"] = kLargeFile;
    options.files["swagger/cached.bin"] = kCachedFile;
    return options;
}

// --- Many connections held at once --------------------------------------------------------

TEST(Load, ThousandsOfConcurrentConnectionsAreAllAnswered) {
    // Both ends of every connection live on this machine: the test and the service each need
    // a descriptor per connection, plus their own.
    const long limit = e2e::raiseOpenFileLimit(8192);
    const int count = int(std::min<long>(2500, limit - 256));
    if (count < 1000) GTEST_SKIP() << "open file limit " << limit << " is too low";

    Service service(measured());
    service.start();
    // Opens `count` connections, sends a request on each, then reads every answer while all
    // are still open; returns how many were answered.
    auto round = [&] {
        std::vector<std::unique_ptr<Connection>> clients;
        clients.reserve(size_t(count));
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Connection>(service.port()));
        }
        for (auto& c : clients) c->send(requestText("GET", "/kelvra/version"));
        int answered = 0;
        for (auto& c : clients) {
            Reply reply = c->read();
            answered += reply.status == 200 && reply.body == "{\"version\":\"1\"}";
        }
        // Keep-alive: every connection is still open on the service's side.
        EXPECT_GE(service.openDescriptors(), count);
        return answered;
    };
    // The allocator keeps what the first round freed for reuse; the second round must fit in
    // it, or memory leaked.
    EXPECT_EQ(round(), count);
    const Baseline baseline = settle(service);
    EXPECT_EQ(round(), count);
    expectRecovered(service, baseline);
}

// --- Clients that vanish ------------------------------------------------------------------

struct Vanishing {
    std::string name;
    std::string sent;  // what the client sends before it leaves
};

// One service for a table of faults; each case checks that it recovered.
class SharedService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new Service(withSwagger());
        service_->start();
        baseline_ = settle(*service_);
    }

    static void TearDownTestSuite() { delete service_; }

    static Service* service_;
    static Baseline baseline_;
};

Service* SharedService::service_ = nullptr;
Baseline SharedService::baseline_;

class VanishingClients : public SharedService, public testing::WithParamInterface<Vanishing> {};

// Half of the clients close normally, half reset the connection.
TEST_P(VanishingClients, LeaveNothingBehind) {
    constexpr int kClients = 200;
    inParallel(kClients, 8, [&](int i) {
        Connection c(service_->port());
        c.send(GetParam().sent);
        std::this_thread::sleep_for(5ms);  // let the service start on it
        if (i % 2) c.resetOnClose();
    });
    expectRecovered(*service_, baseline_);
}

const std::string kPartialForm =
    "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\n" +
    std::string(2000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table,
    VanishingClients,
    testing::Values(
        Vanishing{"half_request_line", "GET /kelvra/vers"},
        Vanishing{"half_headers", "GET /kelvra/version HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag"},
        Vanishing{"half_form_body", kPartialForm},
        Vanishing{"half_json_body",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/json\r\nContent-Length: 4000\r\n\r\n{\"a\":" +
                      std::string(1000, '1')},
        Vanishing{"half_chunked_form",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "1000\r\n" +
                      std::string(100, 'a')},
        Vanishing{"half_multipart",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "multipart/form-data; boundary=XX\r\nContent-Length: 100000\r\n\r\n"
                  "--XX\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc"},
        Vanishing{"large_file_unread", requestText("GET", "/swagger/large.bin")},
        Vanishing{"pipelined_then_gone",
                  requestText("GET", "/swagger/cached.bin") + requestText("GET", "/swagger/") +
                      "GET /kelvra/version HTTP/1.1\r\nHo"}),
    [](const auto& info) { return info.param.name; });

struct MidResponse {
    std::string name;
    std::string target;
    bool reset;
};

class VanishingMidResponse : public SharedService,
                             public testing::WithParamInterface<MidResponse> {};

// The client reads the first bytes of a large answer, then closes or resets.
TEST_P(VanishingMidResponse, LeaveNothingBehind) {
    const MidResponse& x = GetParam();
    constexpr int kClients = 60;
    std::atomic<int> started{0};
    inParallel(kClients, 6, [&](int) {
        auto c = narrowConnection(service_->port());
        c->send(requestText("GET", x.target));
        char head[64];
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1 && ::recv(c->fd(), head, sizeof head, 0) > 0) ++started;
        if (x.reset) c->resetOnClose();
    });
    EXPECT_EQ(started.load(), kClients);
    expectRecovered(*service_, baseline_);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    VanishingMidResponse,
    testing::Values(MidResponse{"large_file_closed", "/swagger/large.bin", false},
                    MidResponse{"large_file_reset", "/swagger/large.bin", true},
                    MidResponse{"cached_file_closed", "/swagger/cached.bin", false},
                    MidResponse{"cached_file_reset", "/swagger/cached.bin", true}),
    [](const auto& info) { return info.param.name; });

// --- Slow clients -------------------------------------------------------------------------

// Sends the head of a request one byte every `pause`, up to `duration`; returns how long the
// service kept the connection open (the whole duration when it never closed it).
std::chrono::milliseconds trickle(Connection& c,
                                  std::chrono::milliseconds pause,
                                  std::chrono::milliseconds duration) {
    const auto start = std::chrono::steady_clock::now();
    c.send("GET /kelvra/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    while (std::chrono::steady_clock::now() - start < duration) {
        if (c.endedByPeer(pause)) break;
        c.send("a");
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

TEST(SlowClients, TricklingHeadersAreCutOffAfterTheTimeOut) {
    Service service(measured("ServerTimeOut = 1\n"));
    service.start();
    const Baseline baseline = settle(service);
    Connection slow(service.port());
    const auto held = trickle(slow, 100ms, 8s);
    // The time-out counts from the start of the request head: never before one second, and
    // well before the eight seconds the client would go on for.
    EXPECT_GE(held, 900ms);
    EXPECT_LT(held, 6s);
    EXPECT_TRUE(slow.endedByPeer(0ms));
    expectRecovered(service, baseline);
}

TEST(SlowClients, WithoutTimeOutATricklingClientKeepsItsConnectionWhileOthersAreServed) {
    Service service(measured());
    service.start();
    const Baseline baseline = settle(service);
    {
        Connection slow(service.port());
        std::atomic<bool> done{false};
        std::atomic<int> served{0};
        std::thread others([&] {
            while (!done) {
                served += service.get("/kelvra/version").status == 200;
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto held = trickle(slow, 100ms, 2s);
        done = true;
        others.join();
        EXPECT_GE(held, 2s);
        EXPECT_GE(served.load(), 10);
        slow.send("\r\n\r\n");
        EXPECT_EQ(slow.read().status, 200);
    }
    expectRecovered(service, baseline);
}

TEST(SlowClients, AReaderThatStopsIsCutOffAfterTheWriteTimeOut) {
    Service service(withSwagger("ServerTimeOut = 1\n"));
    service.start();
    const Baseline baseline = settle(service);
    {
        auto c = narrowConnection(service.port());
        c->send(requestText("GET", "/swagger/large.bin"));
        std::this_thread::sleep_for(3s);  // reads nothing: the service's writes stall
        // The rest, read as fast as it comes: the service gave up on the answer, so it is
        // short.
        const std::string all = c->readAll(5s);
        ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
        EXPECT_LT(all.size() - all.find("\r\n\r\n") - 4, kLargeFile.size());
        EXPECT_TRUE(c->endedByPeer(0ms));
    }
    expectRecovered(service, baseline);
}

// --- Malformed floods ---------------------------------------------------------------------

// A literal with its NUL bytes, without the terminating one.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

struct Malformed {
    std::string name;
    std::string request;
};

class MalformedFlood : public SharedService, public testing::WithParamInterface<Malformed> {};

// Every copy of the request is answered 400 (431 for an oversized head) or not at all, and
// the connection is closed after it.
TEST_P(MalformedFlood, IsRefusedAndClosed) {
    const std::string& request = GetParam().request;
    constexpr int kCopies = 40;
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    inParallel(kCopies, 8, [&](int) {
        Connection c(service_->port());
        c.send(request);
        const std::string answer = c.readAll(5s);
        const bool ok = answer.empty() || answer.starts_with("HTTP/1.1 400 ") ||
                        answer.starts_with("HTTP/1.1 431 ");
        (ok ? refused : other)++;
        if (!ok) ADD_FAILURE() << answer.substr(0, 200);
    });
    EXPECT_EQ(refused.load(), kCopies);
    expectRecovered(*service_, baseline_);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    MalformedFlood,
    testing::Values(
        Malformed{"garbage", "GARBAGE\r\n\r\n"},
        Malformed{"binary", bytes("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") + "\r\n\r\n"},
        Malformed{"no_version", "GET /kelvra/version\r\n\r\n"},
        Malformed{"version_two", "GET /kelvra/version HTTP/2.0\r\nHost: x\r\n\r\n"},
        Malformed{"version_lower_case", "GET /kelvra/version http/1.1\r\nHost: x\r\n\r\n"},
        Malformed{"version_trailing", "GET /kelvra/version HTTP/1.1x\r\nHost: x\r\n\r\n"},
        Malformed{"version_two_digits", "GET /kelvra/version HTTP/11\r\nHost: x\r\n\r\n"},
        Malformed{"version_cut", "GET /kelvra/version HTTP/1.\r\nHost: x\r\n\r\n"},
        Malformed{"two_spaces", "GET  /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n"},
        Malformed{"header_without_colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n"},
        Malformed{"space_in_header_name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n"},
        Malformed{"space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"},
        Malformed{"empty_header_name", "GET / HTTP/1.1\r\n: x\r\n\r\n"},
        Malformed{"nul_in_method", bytes("GE\0T / HTTP/1.1\r\nHost: x\r\n\r\n")},
        Malformed{"nul_in_target", bytes("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n")},
        Malformed{"nul_in_header_name", bytes("GET / HTTP/1.1\r\nX\0Y: v\r\n\r\n")},
        Malformed{"nul_in_header_value", bytes("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n")},
        Malformed{"bad_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
        Malformed{"negative_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
        Malformed{"overflowing_content_length",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: "
                  "99999999999999999999999\r\n\r\n"},
        Malformed{"two_content_lengths",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                  "Content-Length: 2\r\n\r\nab"},
        Malformed{"huge_chunk_size",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc"},
        Malformed{"bad_chunk_size",
                  "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                  "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "zz\r\nabc\r\n0\r\n\r\n"},
        Malformed{"oversized_head",
                  "GET /" + std::string((1 << 20) + 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// The process's anonymous resident memory, in KiB: heap and the like, not mapped files.
long anonymousResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
}

TEST(LargeUploads, AMultipartBodyIsSpooledNotHeldInMemory) {
    if (!kMemoryIsMeasurable) GTEST_SKIP() << "resident size means nothing under this build";
    Service service;
    service.start();
    const long before = anonymousResidentKiB(service.pid());
    std::atomic<bool> done{false};
    long peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, anonymousResidentKiB(service.pid()));
            std::this_thread::sleep_for(2ms);
        }
    });
    const size_t fileBytes = size_t(192) << 20;
    const std::string head =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n";
    const std::string tail =
        "\r\n--b\r\nContent-Disposition: form-data; name=\"_method\"\r\n\r\nDELETE\r\n--b--\r\n";
    Connection c(service.port());
    c.send(
        "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
        std::to_string(head.size() + fileBytes + tail.size()) + "\r\n\r\n" + head);
    const std::string chunk(1 << 20, 'u');
    for (size_t sent = 0; sent < fileBytes; sent += chunk.size()) c.send(chunk);
    c.send(tail);
    // The form field after the file still counts: the whole body was parsed.
    EXPECT_EQ(c.read().body, "null");
    done = true;
    sampler.join();
    EXPECT_LT(peak - before, 64 * 1024);
}

// --- Huge declared bodies -----------------------------------------------------------------

struct HugeBody {
    std::string name;
    std::string head;  // a request head declaring gigabytes
    int status;
    // A declared length over the limit closes at once; a chunked body's length is unknown
    // when the answer goes out, so the service drains it up to its limit and then closes.
    bool closeAnnounced;
};

class HugeBodies : public SharedService, public testing::WithParamInterface<HugeBody> {};

// Answered at once without reading the body; the connection is closed, and the service never
// holds the body in memory.
TEST_P(HugeBodies, AreAnsweredUnreadAndTheConnectionClosed) {
    const HugeBody& x = GetParam();
    constexpr int kClients = 40;
    std::atomic<int> answered{0};
    inParallel(kClients, 8, [&](int) {
        Connection c(service_->port());
        c.send(x.head);
        c.send(std::string(64 * 1024, '7'));
        Reply reply = c.read();
        bool ok = reply.status == x.status;
        if (x.closeAnnounced) {
            ok = ok && reply.header("Connection") == "close";
        } else {
            c.send(std::string(512 * 1024, '7'));  // past what the service drains
        }
        answered += ok && c.endedByPeer();
    });
    EXPECT_EQ(answered.load(), kClients);
    expectRecovered(*service_, baseline_);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    HugeBodies,
    testing::Values(
        HugeBody{"json_content_length",
                 "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                 "application/json\r\nContent-Length: 8000000000\r\n\r\n",
                 200,
                 true},
        HugeBody{"json_chunked",
                 "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                 "application/json\r\nTransfer-Encoding: chunked\r\n\r\n1DCD65000\r\n",
                 200,
                 false},
        HugeBody{"form_content_length",
                 "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: 8000000000\r\n\r\n",
                 413,
                 true},
        HugeBody{"multipart_content_length",
                 "POST /kelvra/workflow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                 "multipart/form-data; boundary=XX\r\nContent-Length: 8000000000\r\n\r\n",
                 413,
                 true}),
    [](const auto& info) { return info.param.name; });

// --- Files rewritten while they are served ------------------------------------------------

// Version `n` of a file: its number in front and a length no other version has, so a stale
// cache entry is always told apart by its size, and a body names the version it must equal.
std::string version(int n) {
    std::string text = "v" + std::to_string(n) + ":";
    text.append(size_t(500 + n), char('a' + n % 26));
    return text;
}

std::string gunzip(const std::string& data) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::string out(64 * 1024, '\0');
    size_t n = 0;
    auto result =
        libdeflate_gzip_decompress(d, data.data(), data.size(), out.data(), out.size(), &n);
    libdeflate_free_decompressor(d);
    return result == LIBDEFLATE_SUCCESS ? out.substr(0, n) : std::string("<not gzip>");
}

class RewrittenFiles : public testing::TestWithParam<bool> {};

// Writers replace small files in swagger/ atomically (a new file renamed over the old) while
// readers fetch them from the first request on. The name always exists, so every answer is
// 200, and every body (unzipped when compressed) is exactly one version as written: never a
// mix of two, never cut. Once the writers stop, the last version is what is served.
TEST_P(RewrittenFiles, AreServedWholeInOneVersion) {
    const bool gzip = GetParam();
    constexpr int kFiles = 4;
    constexpr int kWritesPerFile = 150;
    Options options = measured(gzip ? "EnableGzip = true\n" : "");
    for (int f = 0; f < kFiles; ++f)
        options.files["swagger/f" + std::to_string(f) + ".js"] = version(0);
    Service service(options);
    service.start();
    const Baseline baseline = settle(service);

    std::atomic<int> writersLeft{kFiles};
    std::vector<int> last(kFiles, 0);
    std::vector<std::thread> writers;
    for (int f = 0; f < kFiles; ++f) {
        writers.emplace_back([&, f] {
            const fs::path target = service.dir() / "swagger" / ("f" + std::to_string(f) + ".js");
            const fs::path scratch = service.dir() / ("next" + std::to_string(f));
            for (int n = 1; n <= kWritesPerFile; ++n) {
                std::ofstream(scratch, std::ios::binary) << version(n);
                fs::rename(scratch, target);
                last[size_t(f)] = n;
                std::this_thread::sleep_for(1ms);
            }
            --writersLeft;
        });
    }
    std::atomic<int> answers{0};
    std::atomic<int> wrong{0};
    inParallel(8, 8, [&](int reader) {
        Connection c(service.port());
        const std::string headers = gzip ? "Accept-Encoding: gzip\r\n" : "";
        for (int i = 0; writersLeft > 0 || i < 20; ++i) {
            c.send(requestText(
                "GET", "/swagger/f" + std::to_string((reader + i) % kFiles) + ".js", headers));
            Reply reply = c.read();
            const std::string body =
                reply.header("Content-Encoding") == "gzip" ? gunzip(reply.body) : reply.body;
            const int n = std::atoi(body.c_str() + (body.empty() ? 0 : 1));
            const bool whole = reply.status == 200 && body == version(n);
            ++answers;
            if (!whole && wrong++ < 5) {
                ADD_FAILURE() << reply.status << " " << body.substr(0, 40) << "... (" << body.size()
                              << " bytes)";
            }
        }
    });
    for (auto& w : writers) w.join();
    EXPECT_GT(answers.load(), 100);
    EXPECT_EQ(wrong.load(), 0);
    for (int f = 0; f < kFiles; ++f) {
        Reply reply = service.get("/swagger/f" + std::to_string(f) + ".js");
        EXPECT_EQ(reply.body, version(last[size_t(f)]));
    }
    expectRecovered(service, baseline);
}

INSTANTIATE_TEST_SUITE_P(Table, RewrittenFiles, testing::Values(false, true), [](const auto& info) {
    return info.param ? "gzip" : "plain";
});

// --- Standard output that fails or fills up -----------------------------------------------

struct BrokenOutput {
    std::string name;
    StandardOutput kind;
};

class BrokenStandardOutput : public testing::TestWithParam<BrokenOutput> {};

// In the development run mode every request writes a line, and the workflow actions echo to
// standard output as well. Whatever became of standard output, every request is answered.
TEST_P(BrokenStandardOutput, EveryRequestIsStillAnswered) {
    Options options = withSwagger("RunMode = dev\n");
    options.standardOutput = GetParam().kind;
    Service service(options);
    service.start();
    const Baseline baseline = settle(service);
    constexpr int kRequests = 400;
    std::atomic<int> answered{0};
    std::atomic<bool> stuck{false};
    inParallel(kRequests, 8, [&](int i) {
        if (stuck) return;
        Connection c(service.port());
        const std::string target =
            i % 2 ? "/kelvra/workflow/id-" + std::to_string(i) : "/swagger/index.html";
        c.send(requestText("GET", target));
        if (c.read(false, 5s).status == 200) {
            ++answered;
        } else {
            stuck = true;
        }
    });
    EXPECT_EQ(answered.load(), kRequests);
    expectRecovered(service, baseline);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         BrokenStandardOutput,
                         testing::Values(BrokenOutput{"closed", StandardOutput::Closed},
                                         BrokenOutput{"reader_gone", StandardOutput::ReaderGone},
                                         BrokenOutput{"full_pipe", StandardOutput::Unread}),
                         [](const auto& info) { return info.param.name; });

// Closed at start, descriptor 1 is not handed out again to something of the service's own, so
// console lines go nowhere: not into the log file, a socket or an event descriptor.
TEST(ClosedStandardOutput, IsNotReusedForTheServicesOwnDescriptors) {
    Options options = measured("LogOutputs = console,;file,{\"filename\":\"app.log\"}\n");
    options.standardOutput = StandardOutput::Closed;
    Service service(options);
    service.start();
    EXPECT_EQ(service.get("/kelvra/workflow/eight-by").status, 200);  // echoes 8 bytes
    const std::string target = service.descriptorTarget(1);
    EXPECT_TRUE(target.empty() || target == "/dev/null") << target;
    std::ifstream in(service.dir() / "app.log");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Running on"), std::string::npos) << log;
    EXPECT_EQ(log.find("Running on"), log.rfind("Running on")) << log;
    EXPECT_EQ(log.find("\x1b["), std::string::npos) << log;
}

}  // namespace
