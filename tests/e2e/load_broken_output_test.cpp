// A standard output that fails or fills up under load, and one closed from the start.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace std::chrono_literals;
using e2e::Baseline;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::inParallel;
using e2e::measured;
using e2e::Options;
using e2e::requestText;
using e2e::Service;
using e2e::settle;
using e2e::StandardOutput;
using e2e::withSwagger;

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
