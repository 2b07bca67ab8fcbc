// Files rewritten while readers fetch them: every answer is one whole version.
#include "support/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Baseline;
using e2e::Connection;
using e2e::expectRecovered;
using e2e::inParallel;
using e2e::measured;
using e2e::Options;
using e2e::Reply;
using e2e::requestText;
using e2e::Service;
using e2e::settle;

// Version `n` of a file: its number in front and a length no other version has, so a stale
// cache entry is always told apart by its size, and a body names the version it must equal.
std::string version(int n) {
    std::string text = "v";
    text.append(std::to_string(n)).append(":");
    text.append(size_t(500 + n), char('a' + n % 26));
    return text;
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
            const std::string number = std::to_string(f);
            const fs::path target =
                service.dir() / "swagger" / fs::path("f").concat(number + ".js");
            const fs::path scratch = service.dir() / fs::path("next").concat(number);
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
            const std::string body = e2e::decode(reply.body, reply.header("Content-Encoding"));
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

}  // namespace
