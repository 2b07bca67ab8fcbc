// The local configuration file ./workflow.json, as the real binary reports it at start-up.
#include "support/server.hpp"

#include <gtest/gtest.h>

namespace {

using e2e::Options;
using e2e::Service;

const std::string kInfoTag = "\x1b[1;34m[I]\x1b[0m";
const std::string kFound = "Local config file found ./workflow.json, overriding default file";
const std::string kNotFound = "No config file found, using env";

// The messages of an output's lines, without the time header and the tag.
std::vector<std::string> messages(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t tagEnd = line.find("\x1b[0m");
        lines.push_back(tagEnd == std::string::npos ? line : line.substr(tagEnd + 4));
        start = end + 1;
    }
    return lines;
}

struct ConfigFileCase {
    std::string name;
    std::string content;
    std::string line;  // written between the probe line and "Running on"
};

void PrintTo(const ConfigFileCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalConfigFile : public testing::TestWithParam<ConfigFileCase> {};

TEST_P(LocalConfigFile, IsReportedBetweenTheProbeAndTheListener) {
    Options options;
    options.noConf = true;  // the probe line comes first
    options.files = {{"workflow.json", GetParam().content}};
    Service service(options);
    service.start(false);
    ASSERT_TRUE(service.waitForOutput("Running on"));
    const auto lines = messages(service.out());
    ASSERT_GE(lines.size(), 3u) << service.out();
    EXPECT_TRUE(lines[0].starts_with("  init global config instance failed.")) << lines[0];
    EXPECT_EQ(lines[1], "  " + GetParam().line);
    EXPECT_TRUE(lines[2].starts_with("  http server Running on")) << lines[2];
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
