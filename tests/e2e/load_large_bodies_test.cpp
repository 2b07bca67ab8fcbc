// Bodies of gigabytes, declared or sent: answered without holding them in memory.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::inParallel;
using e2e::kMemoryIsMeasurable;
using e2e::Reply;
using e2e::Service;
using e2e::SharedService;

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

}  // namespace
