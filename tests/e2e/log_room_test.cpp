// Log lines that find no room: a full disk under the file log, a console nobody reads.
#include "log_line.hpp"
#include "metric_samples.hpp"
#include "small_tmpfs.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::Options;
using e2e::requestText;
using e2e::Service;
using e2e::StandardOutput;

std::string scrape(const Service& service) {
    Connection c(service.adminPort());
    c.send(requestText("GET", "/metrics"));
    return c.read().body;
}

// Requests on one kept-alive connection, each answered 200.
void sendRequests(const Service& service, const std::string& target, int count) {
    Connection c(service.port());
    for (int i = 0; i < count; ++i) {
        c.send(requestText("GET", target + std::to_string(i)));
        ASSERT_EQ(c.read().status, 200) << i;
    }
}

// The access log on a 64 KiB file system shared with a filler: it fills up, the filler goes,
// and the log goes on. Every line in the file is whole, and what is not there was counted.
TEST(LogRoom, AFullDiskDropsWholeAccessLinesAndCountsThem) {
    const SmallTmpfs disk(64 * 1024);
    if (!disk.refused().empty()) GTEST_SKIP() << "no small tmpfs here: " << disk.refused();
    const auto filler = disk.path() / "filler";
    std::ofstream(filler) << std::string(16 * 1024, 'f');
    const std::string log = (disk.path() / "access.log").string();
    Options options;
    options.admin = true;
    options.conf = "AccessLogs = true\nLogOutputs = file,{\"filename\":\"" + log + "\"}\n";
    Service service(options);
    service.start();

    constexpr int kRequests = 1500;
    constexpr int kLater = 5;
    sendRequests(service, "/kelvra/version?n=", kRequests);
    std::filesystem::remove(filler);
    sendRequests(service, "/kelvra/version?later=", kLater);

    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(text.ends_with('\n'));
    // Each access line whole, from the client address to the elapsed seconds at its end.
    const std::regex whole(
        R"re(127\.0\.0\.1 - - \[[^\]]+\] "GET /kelvra/version\?(n|later)=(\d+) HTTP/1\.1 200 \d+" \d+\.\d{6})re");
    int accessLines = 0;
    std::vector<std::string> later;
    for (const LogLine& line : parseLogLines(text)) {
        ASSERT_TRUE(line.tag == "[I]" || line.tag == "[M]") << line.message;
        if (line.tag != "[M]") continue;
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line.message, parts, whole)) << line.message;
        if (parts[1] == "later") later.push_back(parts[2]);
        ++accessLines;
    }
    const double dropped =
        sampleValue(scrape(service), "kelvra_log_lines_dropped_total{output=\"file:" + log + "\"}");
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(accessLines + dropped, kRequests + kLater);
    // Once there is room again, every line is there.
    EXPECT_EQ(later, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_NE(service.err().find("log output file:" + log +
                                 ": 1 line dropped: No space left on device\n"),
              std::string::npos)
        << service.err();
    EXPECT_EQ(service.err().find("lines dropped"), std::string::npos) << service.err();
}

// Standard output is a pipe of one page that nobody reads: the request lines of the
// development run mode fill it, then are dropped and counted while every request is answered.
TEST(LogRoom, AConsoleNobodyReadsDropsLinesAndCountsThem) {
    Options options;
    options.admin = true;
    options.conf = "RunMode = dev\n";
    options.standardOutput = StandardOutput::Unread;
    Service service(options);
    service.start();
    sendRequests(service, "/kelvra/version?n=", 200);
    EXPECT_GT(sampleValue(scrape(service), "kelvra_log_lines_dropped_total{output=\"console\"}"),
              0);
    EXPECT_NE(service.err().find("log output console: 1 line dropped: the reader takes nothing\n"),
              std::string::npos)
        << service.err();
}

}  // namespace
