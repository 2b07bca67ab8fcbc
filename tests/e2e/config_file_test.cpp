// The local configuration file ./workflow.json, as the real binary reports it at start-up.
#include "log_line.hpp"
#include "support/private_network.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::Options;
using e2e::Service;

const std::string kInfoTag = "\x1b[1;34m[I]\x1b[0m";
const std::string kFound = "Local config file found ./workflow.json, overriding default file";
const std::string kNotFound = "No config file found, using env";

struct ConfigFileCase {
    std::string name;
    std::string content;
    std::string line;  // written between the probe line and "Running on"
};

void PrintTo(const ConfigFileCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalConfigFile : public testing::TestWithParam<ConfigFileCase> {};

// Without a settings file the service listens on all interfaces, port 8080: only ever in a
// network of this test's own.
TEST_P(LocalConfigFile, IsReportedBetweenTheProbeAndTheListener) {
    if (auto why = e2e::enterPrivateNetwork()) GTEST_SKIP() << *why;
    Options options;
    options.noConf = true;  // the probe line comes first
    options.files = {{"workflow.json", GetParam().content}};
    Service service(options);
    service.start(false);
    ASSERT_TRUE(service.waitForOutput("Running on"));
    const auto lines = parseLogLines(service.out());
    ASSERT_GE(lines.size(), 3u) << service.out();
    EXPECT_TRUE(lines[0].message.starts_with("init global config instance failed."))
        << lines[0].message;
    EXPECT_EQ(lines[1].message, GetParam().line);
    EXPECT_TRUE(lines[2].message.starts_with("http server Running on")) << lines[2].message;
    EXPECT_NE(service.out().find(kInfoTag + "  " + GetParam().line), std::string::npos);
    EXPECT_EQ(service.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    LocalConfigFile,
    testing::Values(
        ConfigFileCase{"object", R"({"mongourl": "http://db:4080", "mongologin": "ops"})", kFound},
        ConfigFileCase{"text_after_the_first_value", R"({"mongourl": "x"} trailing)", kFound},
        ConfigFileCase{"malformed", R"({"mongourl": )", kNotFound},
        ConfigFileCase{"not_an_object", R"(["mongourl"])", kNotFound},
        ConfigFileCase{"empty", "", kNotFound}),
    [](const auto& info) { return info.param.name; });

}  // namespace
