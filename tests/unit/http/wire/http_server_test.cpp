/*
 * Runs a web::HttpServer on loopback and checks what clients see when a controller throws while
 * RecoverPanic is off: the connection closes with no answer, the failure is logged as one
 * emergency line, and other connections go on working. The fixture starts the server on its own
 * thread and hands the chosen port to the test through a promise. The tests then talk to it over
 * raw sockets, and TearDown stops the server before joining the thread.
 */
#include "http/wire/http_server.hpp"

#include "log_capture.hpp"
#include "routers/routes.hpp"
#include "routing/dispatch.hpp"
#include "routing/namespace.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A controller whose one action always throws. The markup in the message lets the test see that
// the log line keeps it as it is.
class FailingController : public web::Controller {
public:
    void Fail() { throw std::runtime_error("boom <b>"); }

    static const web::ControllerType& type() {
        static const web::NamedAction actions[] = {{"Fail", web::action(&FailingController::Fail)}};
        static const web::ControllerType type =
            web::controllerType<FailingController>("tests/unit", "FailingController", actions);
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

    void send(std::string_view text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

    // Bytes until the head and a body of `bodyLength` bytes are in, or the peer closes.
    std::string read(size_t bodyLength) {
        for (;;) {
            const size_t head = received_.find("\r\n\r\n");
            // The 4 covers the blank-line marker itself: with the marker at offset 80 and a
            // 15-byte body, 99 bytes are needed. Taking the buffer with exchange leaves it empty
            // for the next answer on the same connection.
            if (head != std::string::npos && received_.size() >= head + 4 + bodyLength) {
                return std::exchange(received_, {});
            }
            // On a close, an error or a timeout the caller gets whatever came in, perhaps nothing,
            // so its own check fails and the test does not hang.
            if (!fill()) return std::exchange(received_, {});
        }
    }

    // True when the peer closed the connection, having sent nothing more.
    bool closedWithoutAnswer() {
        // Reads until fill gives up. A timeout or a reset leaves closed_ false, so neither passes
        // for an orderly close.
        while (fill()) {
        }
        return closed_ && received_.empty();
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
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

const std::string kVersionRequest = "GET /kelvra/version HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kVersionAnswerStart = "HTTP/1.1 200 OK\r\n";

// The service's routes plus one that fails, served on loopback by a server on its own thread.
class RecoverPanicOff : public testing::Test {
protected:
    void SetUp() override {
        // Set before settings_ is passed to the routes and the namespace below.
        settings_.RecoverPanic = false;
        pages_.registerDefaults();
        routers::declareRoutes(routes_, settings_);
        web::RouteRegistry rows;
        // With the /probe prefix of the namespace this becomes GET /probe/fail.
        rows.file(FailingController::type().key, {"Fail", "/fail", {"get"}});
        web::Namespace probe("/probe", rows, settings_);
        probe.include(FailingController::type());
        web::addNamespace(routes_, std::move(probe));

        // The system picks the port; the server says which.
        web::ServerOptions options;
        web::ListenerOptions plain;
        plain.address = "127.0.0.1:0";
        plain.listening = [this](uint16_t port) {
            listening_.set_value(port);
        };
        options.listeners.push_back(std::move(plain));
        options.threads = 2;
        server_ = std::make_unique<web::HttpServer>(dispatcher_, log_, options);
        serving_ = std::thread([this] {
            ended_ = server_->run();
            try {
                // If the server did listen, the promise already holds the port and this throws,
                // which is swallowed. If run() returned earlier, the 0 wakes SetUp at once instead
                // of after ten seconds, and ended_ is already written for its message.
                listening_.set_value(0);  // it never listened
            } catch (const std::future_error&) {
            }
        });
        auto port = listening_.get_future();
        ASSERT_EQ(port.wait_for(10s), std::future_status::ready) << "the server did not start";
        port_ = port.get();
        ASSERT_NE(port_, 0) << "the server did not start listening: " << ended_;
    }

    // googletest calls this even when an assertion in SetUp fails, so the thread is joined then
    // too; a std::thread destroyed while joinable ends the process.
    void TearDown() override {
        server_->stop();
        serving_.join();
        EXPECT_EQ(ended_, "http: Server closed");
    }

    // Members are built in declaration order: captured_, statics_ and dispatcher_ take members
    // declared above them and must stay below those.
    web::Settings settings_;
    logging::Logger log_;
    LogCapture& captured_ = LogCapture::into(log_);
    web::ErrorPages pages_;
    web::RouteTable routes_{true};
    web::StaticServer statics_{settings_, log_};
    web::Dispatcher dispatcher_{settings_, log_, routes_, statics_, pages_, nullptr};
    std::promise<int> listening_;
    int port_ = 0;
    std::unique_ptr<web::HttpServer> server_;
    std::thread serving_;
    std::string ended_;
};

TEST_F(RecoverPanicOff, FailureClosesTheConnectionUnansweredAndIsReported) {
    Client failing(port_);
    failing.send("GET /probe/fail HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(failing.closedWithoutAnswer());

    std::vector<LogLine> emergencies;
    // The log is read as soon as the close is seen, so this relies on the entry being written
    // before the connection is closed.
    for (const auto& logged : captured_.lines()) {
        if (logged.level == logging::Level::emergency) emergencies.push_back(logged.plain);
    }
    ASSERT_EQ(emergencies.size(), 1u);
    const LogLine& line = emergencies[0];
    EXPECT_EQ(line.tag, "[M]") << line.afterTime;
    // One line: the stack follows, each frame after an escaped line feed, the throw site first.
    const std::string expected =
        "[HTTP] http: panic serving " + failing.localAddress() + ": boom <b>\\x0A";
    ASSERT_TRUE(line.message.starts_with(expected)) << line.afterTime;
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.afterTime;
    const std::string stack = line.message.substr(expected.size());
    // The top frame is the text up to the first escaped line feed; with none left, find gives npos
    // and the whole stack is kept.
    const std::string throwSite = stack.substr(0, stack.find("\\x0A"));
    EXPECT_TRUE(throwSite.find("http_server_test.cpp:") != std::string::npos ||
                throwSite.find("FailingController::Fail") != std::string::npos)
        << stack;
}

TEST_F(RecoverPanicOff, OtherConnectionsAreStillServed) {
    Client before(port_);
    before.send(kVersionRequest);
    // 15 is the length of the body {"version":"1"}, which the end of this test checks in full.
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

}  // namespace
