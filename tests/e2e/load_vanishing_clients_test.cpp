// Clients that leave halfway, before or while the service answers: they leave nothing behind.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::inParallel;
using e2e::narrowConnection;
using e2e::requestText;
using e2e::SharedService;

// One case of a client that goes away before its request is complete or its answer is read. The
// name also ends up in the test's name, so it must be unique in the table and use only letters,
// digits and underscores.
struct Vanishing {
    std::string name;
    std::string sent;  // what the client sends before it leaves
};

class VanishingClients : public SharedService, public testing::WithParamInterface<Vanishing> {};

// Half of the clients close normally, half reset the connection.
TEST_P(VanishingClients, LeaveNothingBehind) {
    constexpr int kClients = 200;
    inParallel(kClients, 8, [&](int i) {
        Connection c(service_->port());
        c.send(GetParam().sent);
        std::this_thread::sleep_for(5ms);  // let the service start on it
        // This only picks the way the connection will end: odd i resets, even i closes normally.
        // The end itself comes when c goes out of scope on leaving the lambda.
        if (i % 2) c.resetOnClose();
    });
    expectRecovered(*service_, baseline_);
}

// Announces 4000 bytes of form and carries 2000, so the service is still owed half of the body
// when the client goes.
const std::string kPartialForm =
    "POST /kelvra/workflow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4000\r\n\r\n" +
    std::string(2000, 'a');

// Each row stops at another stage of reading or answering. The JSON body is 1005 bytes of the 4000
// announced; the chunk size 1000 is hexadecimal, so 100 bytes arrive of 4096. The last row holds
// two complete requests and a third cut inside its Host field, so answers may be under way while
// another head is still incomplete.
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
    // true resets the connection, false closes it normally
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
        // Waits up to five seconds for the answer to begin and takes at most 64 bytes of it. An
        // end of stream or an error also wakes poll, but recv then returns 0 or -1 and the client
        // is not counted.
        if (::poll(&p, 1, 5000) == 1 && ::recv(c->fd(), head, sizeof head, 0) > 0) ++started;
        if (x.reset) c->resetOnClose();
    });
    // Without this check the test could pass with clients that left before any answer began, which
    // is not the case meant here.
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

}  // namespace
