/*
 * Runs HttpServer on loopback sockets in a background thread and checks, through raw client
 * connections, what reaches the wire, the log and the metrics. One fixture serves the routes plus
 * a failing action with RecoverPanic off; the other adds a monitoring listener and counts the
 * traffic of both. Routes are declared first, then a promise carries the outcome of the start from
 * the server's thread to the test, and requests follow after that. At the end stop() makes run()
 * return and the thread is joined.
 */
#include "server/http_server.hpp"

#include "admin/monitor.hpp"
#include "held_port.hpp"
#include "log_capture.hpp"
#include "metric_samples.hpp"
#include "routers/routes.hpp"
#include "routing/dispatch.hpp"
#include "routing/namespace.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Its one action throws; the angle brackets in the text let a test check that the log does not
// HTML-escape it.
class FailingController : public routing::Controller {
public:
    void Fail() { throw std::runtime_error("boom <b>"); }

    // Function-local statics keep both tables alive for the whole program. SetUp files the /fail
    // row under this type's key, which ties the row to the controller.
    static const routing::ControllerType& type() {
        static const routing::NamedAction actions[] = {
            {"Fail", routing::action(&FailingController::Fail)}};
        static const routing::ControllerType type =
            routing::controllerType<FailingController>("tests/unit", "FailingController", actions);
        return type;
    }
};

// A loopback client connection.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }

    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }

    // "127.0.0.1:<port>", as the server sees this end.
    std::string localAddress() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }

    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test program.
    void send(std::string_view text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

    // Bytes until the head and a body of `bodyLength` bytes are in, or the peer closes.
    std::string read(size_t bodyLength) {
        // Looks at what is already buffered before it waits. With bodyLength 15 and the blank line
        // found at offset h, it returns once h + 4 + 15 bytes are in, handing over the whole
        // buffer, even bytes past the body, and leaving it empty.
        for (;;) {
            const size_t head = received_.find("\r\n\r\n");
            if (head != std::string::npos && received_.size() >= head + 4 + bodyLength) {
                return std::exchange(received_, {});
            }
            // A timeout or a closed peer ends the wait with whatever has come, so callers see a
            // short or empty string rather than an error.
            if (!fill()) return std::exchange(received_, {});
        }
    }

    // One whole answer, its body framed by its Content-Length.
    std::string readAnswer() {
        std::string got = read(0);
        const size_t head = got.find("\r\n\r\n");
        const size_t at = got.find("Content-Length: ");
        // Without a complete head, or with the header name found only in the body, there is no
        // length to frame by, and the bytes are returned as they are.
        if (head == std::string::npos || at == std::string::npos || at > head) return got;
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits.
        const size_t length = std::stoul(got.substr(at + 16));
        // The first read may already have taken part of the body, so its bytes go back into the
        // buffer and the second read counts head and body from the start.
        received_ = std::move(got);
        return read(length);
    }

    // True when the peer closed the connection, having sent nothing more.
    bool closedWithoutAnswer() {
        // Drains until fill() gives up. A reset or a silence of five seconds also ends the loop
        // but leaves closed_ false, so only an orderly close with an empty buffer passes.
        while (fill()) {
        }
        return closed_ && received_.empty();
    }

private:
    // Waits up to five seconds for one batch of bytes, so a silent server fails a test instead of
    // hanging it.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // recv returns 0 for an orderly close and a negative number for an error;
            // closedWithoutAnswer needs the two kept apart.
            closed_ = n == 0;
            return false;
        }
        received_.append(buffer, size_t(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

// The body of its answer is {"version":"1"}, 15 bytes, hence the read(15) calls below.
const std::string kVersionRequest = "GET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kVersionAnswerStart = "HTTP/1.1 200 OK\r\n";

// The service's routes plus one that fails, served on loopback by a server on its own thread.
class RecoverPanicOff : public testing::Test {
protected:
    void SetUp() override {
        settings_.RecoverPanic = false;
        pages_.registerDefaults();
        routers::declareRoutes(routes_, settings_);
        routing::RouteRegistry rows;
        rows.file(FailingController::type().key, {"Fail", "/fail", {"get"}});
        routing::Namespace probe("/probe", rows, settings_);
        probe.include(FailingController::type());
        routing::addNamespace(routes_, std::move(probe));

        // The system picks the port; the server says which.
        server::ServerOptions options;
        server::ListenerOptions plain;
        plain.address = "127.0.0.1:0";
        plain.listening = [this](uint16_t port) {
            listening_.set_value(port);
        };
        options.listeners.push_back(std::move(plain));
        options.threads = 2;
        server_ = std::make_unique<server::HttpServer>(dispatcher_, log_, options);
        serving_ = std::thread([this] {
            ended_ = server_->run();
            // After a normal run the promise already holds the port, so this second set_value
            // throws future_error and is ignored. If run() returned without listening, the 0
            // releases the waiting test at once, with ended_ already written for its message.
            try {
                listening_.set_value(0);  // it never listened
            } catch (const std::future_error&) {
            }
        });
        auto port = listening_.get_future();
        ASSERT_EQ(port.wait_for(10s), std::future_status::ready) << "the server did not start";
        port_ = port.get();
        ASSERT_NE(port_, 0) << "the server did not start listening: " << ended_;
    }

    // Runs even when an assertion in SetUp failed; server_ and serving_ are set before the first
    // of them. The join must come before ended_ is read, because the server's thread writes it.
    void TearDown() override {
        server_->stop();
        serving_.join();
        EXPECT_EQ(ended_, "http: Server closed");
    }

    // Members are built from top to bottom, and dispatcher_ is constructed from the settings, log,
    // routes, statics and pages, so those must stay declared above it.
    settings::Settings settings_;
    logging::Logger log_;
    LogCapture& captured_ = LogCapture::into(log_);
    errors::ErrorPages pages_;
    routing::RouteTable routes_{true};
    statics::StaticServer statics_{settings_, log_};
    routing::Dispatcher dispatcher_{settings_, log_, routes_, statics_, pages_, nullptr};
    std::promise<int> listening_;
    int port_ = 0;
    std::unique_ptr<server::HttpServer> server_;
    std::thread serving_;
    std::string ended_;
};

TEST_F(RecoverPanicOff, FailureClosesTheConnectionUnansweredAndIsReported) {
    Client failing(port_);
    failing.send("GET /probe/fail HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(failing.closedWithoutAnswer());

    std::vector<LogLine> emergencies;
    for (const auto& logged : captured_.lines()) {
        if (logged.level == logging::Level::emergency) emergencies.push_back(logged.plain);
    }
    ASSERT_EQ(emergencies.size(), 1u);
    const LogLine& line = emergencies[0];
    EXPECT_EQ(line.tag, "[M]") << line.afterTime;
    // One line: the stack follows, each frame after an escaped line feed, the throw site first.
    const std::string expected =
        "[HTTP] http: panic serving " + failing.localAddress() + ": boom <b>\\x0A";
    // The doubled backslash makes four visible characters, \x0A, and not a line feed; the next
    // check makes sure that no real one got through.
    ASSERT_TRUE(line.message.starts_with(expected)) << line.afterTime;
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.afterTime;
    const std::string stack = line.message.substr(expected.size());
    // The first frame runs up to the next escaped line feed. Either a source position in this file
    // or the action's name is enough to recognise the throw site.
    const std::string throwSite = stack.substr(0, stack.find("\\x0A"));
    EXPECT_TRUE(throwSite.find("http_server_test.cpp:") != std::string::npos ||
                throwSite.find("FailingController::Fail") != std::string::npos)
        << stack;
}

TEST_F(RecoverPanicOff, OtherConnectionsAreStillServed) {
    // Opened and answered once ahead of the failure, so its second answer shows that an existing
    // connection survives, not just that new ones are accepted.
    Client before(port_);
    before.send(kVersionRequest);
    EXPECT_TRUE(before.read(15).starts_with(kVersionAnswerStart));

    Client failing(port_);
    failing.send("GET /probe/fail HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(failing.closedWithoutAnswer());

    // The connection opened before keeps its keep-alive, and new ones are accepted.
    before.send(kVersionRequest);
    EXPECT_TRUE(before.read(15).starts_with(kVersionAnswerStart));
    Client after(port_);
    after.send(kVersionRequest);
    const std::string answer = after.read(15);
    EXPECT_TRUE(answer.starts_with(kVersionAnswerStart)) << answer;
    EXPECT_TRUE(answer.ends_with("{\"version\":\"1\"}")) << answer;
}

// The same server, for what any TCP connection gets.
class LoopbackServer : public RecoverPanicOff {};

// The server's end of the connection whose peer is `client`: a descriptor of this process.
int serverEndOf(const std::string& client, int port) {
    // The server runs in this process, so its descriptors are listed next to the client's. The
    // client's own socket is passed over because its local port is not the server's, the listening
    // socket because it has no peer, and descriptors that are not sockets because getsockname
    // fails on them.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
            continue;
        }
        // getsockname stored its result size in length, so it is set again for the next call.
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if ("127.0.0.1:" + std::to_string(ntohs(peer.sin_port)) == client) return fd;
    }
    return -1;
}

// Small answers leave at once rather than wait for the client's acknowledgement of the last.
TEST_F(LoopbackServer, AcceptedConnectionsSendWithoutDelay) {
    Client client(port_);
    client.send(kVersionRequest);
    // The answer proves that the server has accepted the connection; connect alone can succeed
    // while it still waits in the backlog, with no descriptor to find.
    ASSERT_TRUE(client.readAnswer().starts_with(kVersionAnswerStart));
    const int fd = serverEndOf(client.localAddress(), port_);
    ASSERT_GE(fd, 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1);
}

// ---- the monitoring listener ----------------------------------------------------------------

// The service's routes on one listener and the monitoring pages on a second, both on port 0,
// with the traffic of both counted.
class WithMonitor : public testing::Test {
protected:
    void SetUp() override {
        pages_.registerDefaults();
        routers::declareRoutes(routes_, settings_);
    }

    // Starts the server; false (with the reason in ended_) when it did not come to serve.
    bool start(std::string monitorAddress = "127.0.0.1:0", std::chrono::seconds timeout = {}) {
        // Can be called once per test, as the future of serving_ can be taken only once. The
        // service is listener 0 and the monitoring listener 1, the index failedListener() reports.
        // The serving callback publishes true; if run() returns without it, the thread publishes
        // false, with ended_ and failedListener_ already written.
        server::ServerOptions options;
        server::ListenerOptions plain;
        plain.address = "127.0.0.1:0";
        plain.listening = [this](uint16_t port) {
            port_ = port;
        };
        options.listeners.push_back(std::move(plain));
        server::ListenerOptions monitor;
        monitor.address = std::move(monitorAddress);
        // The first listener sets no handler, so its requests go to dispatcher_, the one given to
        // the server.
        monitor.handler = &monitor_;
        monitor.name = http::ListenerName::admin;
        monitor.listening = [this](uint16_t port) {
            monitorPort_ = port;
        };
        options.listeners.push_back(std::move(monitor));
        options.threads = 2;
        options.timeout = timeout;
        options.metrics = &metrics_;
        options.serving = [this](const std::vector<int>&) {
            // Readiness changes before the promise is set, so /readyz already answers 200 when
            // start() returns.
            readiness_.serving();
            serving_.set_value(true);
        };
        server_ = std::make_unique<server::HttpServer>(dispatcher_, log_, options);
        thread_ = std::thread([this] {
            ended_ = server_->run();
            failedListener_ = server_->failedListener();
            try {
                serving_.set_value(false);
            } catch (const std::future_error&) {
            }
        });
        auto serving = serving_.get_future();
        EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
        return serving.get();
    }

    void TearDown() override {
        if (!server_) return;
        server_->stop();
        thread_.join();
    }

    // The answer to one request on a connection of its own.
    static std::string exchange(int port, const std::string& request) {
        Client client(port);
        client.send(request);
        return client.readAnswer();
    }

    // Renders in this process without a request, so reading the counts adds no traffic to either
    // listener.
    std::string page() { return metrics_.render(); }

    // The wire counts a connection out once the server has closed its end: wait for it.
    void awaitClosed(const std::string& listener, double count) {
        const std::string series =
            "kelvra_http_connections_closed_total{listener=\"" + listener + "\"}";
        // Polls 500 times at 10 ms, about five seconds. The loop stops at count or above, and the
        // assertion after it then rejects a connection too many.
        for (int i = 0; i < 500 && sampleValue(page(), series) < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(sampleValue(page(), series), count);
    }

    settings::Settings settings_;
    logging::Logger log_;
    errors::ErrorPages pages_;
    routing::RouteTable routes_{true};
    statics::StaticServer statics_{settings_, log_};
    metrics::Metrics metrics_{std::vector<std::string>{"/kelvra/version/"},
                              {http::ListenerName::http, http::ListenerName::admin}};
    routing::Dispatcher dispatcher_{settings_, log_, routes_, statics_, pages_, nullptr, &metrics_};
    admin::Readiness readiness_;
    admin::MonitorHandler monitor_{metrics_, readiness_, {"[]", "{}"}};
    std::promise<bool> serving_;
    std::unique_ptr<server::HttpServer> server_;
    std::thread thread_;
    int port_ = 0;
    int monitorPort_ = 0;
    std::string ended_;
    size_t failedListener_ = 0;
};

// Asks both listeners for /healthz and for the version path, to show that neither falls through to
// the other's handler.
TEST_F(WithMonitor, EachListenerServesItsOwnHandler) {
    ASSERT_TRUE(start()) << ended_;
    ASSERT_NE(monitorPort_, port_);
    const std::string health = exchange(monitorPort_, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
    EXPECT_TRUE(health.ends_with("\r\n\r\nok")) << health;
    // The service's own error page on its listener, the monitoring 404 on the other.
    const std::string serviceHealth = exchange(port_, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(serviceHealth.find("Content-Type: text/html"), std::string::npos) << serviceHealth;
    const std::string monitorVersion = exchange(monitorPort_, kVersionRequest);
    EXPECT_TRUE(monitorVersion.ends_with("404 page not found\n")) << monitorVersion;
    EXPECT_TRUE(exchange(port_, kVersionRequest).starts_with(kVersionAnswerStart));
    const std::string ready = exchange(monitorPort_, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK\r\n")) << ready;
}

TEST_F(WithMonitor, BytesConnectionsAndRequestsAreCountedPerListener) {
    ASSERT_TRUE(start()) << ended_;
    const std::string request =
        "GET /kelvra/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answers;
    {
        Client client(port_);
        // Two requests on one connection, the second closing it.
        client.send(kVersionRequest);
        // Each read takes one whole answer, so answers ends up holding what the server sent, and
        // its size can be compared with the sent bytes.
        answers = client.read(15);
        client.send(request);
        answers += client.read(15);
    }
    // The gauges are read after the close is counted; earlier, connections_open could still be 1.
    awaitClosed("http", 1);
    const std::string counted = page();
    auto http = [&](const std::string& name) {
        return sampleValue(counted, "kelvra_http_" + name + "{listener=\"http\"}");
    };
    EXPECT_EQ(http("received_bytes_total"), double(kVersionRequest.size() + request.size()));
    EXPECT_EQ(http("sent_bytes_total"), double(answers.size()));
    EXPECT_EQ(http("connections_accepted_total"), 1);
    EXPECT_EQ(http("connections_open"), 0);
    EXPECT_EQ(http("requests_in_flight"), 0);
    EXPECT_EQ(
        sampleValue(
            counted,
            "kelvra_http_requests_total{listener=\"http\",method=\"GET\",route=\"/kelvra/version\","
            "code=\"200\"}"),
        2);
    // Nothing of it on the monitoring listener, which only this page's reads reach.
    EXPECT_EQ(sampleValue(counted, "kelvra_http_received_bytes_total{listener=\"admin\"}"), 0);
}

TEST_F(WithMonitor, AScrapeSeesItselfInFlight) {
    ASSERT_TRUE(start()) << ended_;
    // The figures come from the answer's own text, rendered while its request and connection were
    // open, hence 1 for admin. Nothing was sent to the service's listener, hence 0.
    const std::string answer = exchange(monitorPort_, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(sampleValue(answer, "kelvra_http_requests_in_flight{listener=\"admin\"}"), 1);
    EXPECT_EQ(sampleValue(answer, "kelvra_http_connections_open{listener=\"admin\"}"), 1);
    EXPECT_EQ(sampleValue(answer, "kelvra_http_requests_in_flight{listener=\"http\"}"), 0);
}

// %zz is not a valid percent escape and NOT HTTP is no request line, so both heads get a 400
// before a handler is chosen.
TEST_F(WithMonitor, RefusedHeadsAreCountedOnTheirListener) {
    ASSERT_TRUE(start()) << ended_;
    EXPECT_TRUE(
        exchange(port_, "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 400"));
    EXPECT_TRUE(exchange(monitorPort_, "NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400"));
    awaitClosed("admin", 1);
    const std::string counted = page();
    const std::string family = "kelvra_http_rejected_requests_total";
    EXPECT_EQ(sampleValue(counted, family + "{listener=\"http\",code=\"400\"}"), 1);
    EXPECT_EQ(sampleValue(counted, family + "{listener=\"admin\",code=\"400\"}"), 1);
    EXPECT_EQ(sampleValue(counted, family + "{listener=\"http\",code=\"431\"}"), 0);
    // A refused head never reaches dispatch.
    EXPECT_EQ(familySum(counted, "kelvra_http_requests_total"), 0);
}

// The head never gets its blank line, so the one-second timeout runs out. The client waits up to
// five seconds for bytes, long enough to see the server close first.
TEST_F(WithMonitor, AReadGivenUpIsATimeOut) {
    ASSERT_TRUE(start("127.0.0.1:0", 1s)) << ended_;
    Client idle(port_);
    idle.send("GET / HTTP/1.1\r\n");  // and no more
    EXPECT_TRUE(idle.closedWithoutAnswer());
    awaitClosed("http", 1);
    EXPECT_EQ(sampleValue(page(), "kelvra_http_timeouts_total{listener=\"http\"}"), 1);
}

TEST_F(WithMonitor, AMonitorAddressInUseEndsTheRunNamingIt) {
    HeldPort holder;
    ASSERT_NE(holder.port(), 0);
    const std::string taken = holder.address();

    EXPECT_FALSE(start(taken));
    holder.release();
    // The monitoring listener is second in options.listeners, so index 1 names it; 0 would be the
    // service's listener or the untouched default.
    EXPECT_EQ(failedListener_, 1u);
    EXPECT_EQ(ended_, "listen tcp " + taken + ": bind: address already in use");
    EXPECT_EQ(readiness_.state(), admin::Readiness::State::starting);
}

}  // namespace
