/*
 * Checks how loadConfig merges environment entries, a local file, a system file and built-in
 * defaults into one Config, and which lines it reports while doing so. Each table row is turned
 * into real files in a temporary directory, loaded into a Config holding junk values, and compared
 * field by field and line by line. A separate test calls GetConfig from several threads at once to
 * show that they all receive the same object.
 */
#include "models/config.hpp"
#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The path of `name` in `dir`, written with `content` when there is one.
std::string fileIn(const TempDirectory& dir,
                   const std::string& name,
                   const std::optional<std::string>& content) {
    // Without content only the path is formed, so loadConfig is handed a name with no file behind
    // it. An empty string is content too and produces an empty file, which is a different case.
    return content ? dir.write(name, *content) : dir.pathOf(name);
}

// Stands for the messages loadConfig reports. Rows can't spell out the texts because two of them
// contain a temporary path known only while the test runs.
enum class Line { system, local, none };

struct AssemblyCase {
    std::string name;
    std::vector<std::string> environment;
    std::optional<std::string> systemContent;
    std::optional<std::string> localContent;
    std::string wantUrl;
    std::string wantLogin;
    std::string wantPassword;
    std::vector<Line> wantLines;
    // Comes last with a default so that rows can leave it out; only the row about the file
    // extension sets it.
    std::string systemName = "system.json";

    // GoogleTest finds this function when it prints a parameter; without it a failure would show
    // the raw bytes of the struct.
    friend void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }
};

// Expected defaults are taken from the models constants, so changing a default needs no edit in
// the table.
const std::string kUrl(models::kDefaultMongoUrl);
const std::string kLogin(models::kDefaultMongoLogin);

class Assembly : public testing::TestWithParam<AssemblyCase> {
protected:
    // GoogleTest builds a new fixture object for each row, so files written for one row can't be
    // seen by the next.
    TempDirectory directory_;
};

TEST_P(Assembly, FillsConfig) {
    const auto& c = GetParam();
    const std::string systemFile = fileIn(directory_, c.systemName, c.systemContent);
    const std::string localFile = fileIn(directory_, "workflow.json", c.localContent);

    std::vector<std::string> lines;
    // The junk values prove that loadConfig assigns all three fields. With an empty Config, a
    // field it forgot would still pass in the rows that expect "".
    models::Config config{"stale", "stale", "stale"};
    models::loadConfig(config, c.environment, systemFile, localFile, [&](std::string_view line) {
        // The line arrives as a view that owns nothing, so it is copied into a string before the
        // callback returns.
        lines.emplace_back(line);
    });

    EXPECT_EQ(config.MongoUrl, c.wantUrl);
    EXPECT_EQ(config.MongoLogin, c.wantLogin);
    EXPECT_EQ(config.MongoPassword, c.wantPassword);

    std::vector<std::string> wantLines;
    for (const Line line : c.wantLines) {
        switch (line) {
            case Line::system:
                wantLines.push_back("Config file found : " + systemFile);
                break;
            case Line::local:
                wantLines.push_back("Local config file found " + localFile +
                                    ", overriding default file");
                break;
            case Line::none:
                wantLines.push_back("No config file found, using env");
                break;
        }
    }
    // Comparing whole vectors also fixes the number and order of the lines: the system file is
    // reported before the local one.
    EXPECT_EQ(lines, wantLines);
    // The guard is needed because searching for an empty string succeeds at position 0, which
    // would fail the check for every line. With a password set, no reported line may contain it.
    if (!c.wantPassword.empty()) {
        for (const auto& line : lines) EXPECT_EQ(line.find(c.wantPassword), std::string::npos);
    }
}

// In the two content columns {} means no file and "" an empty one. Precedence runs from
// environment to local file to system file to default, and is decided per key: in
// local_file_wins_over_system_file the URL and password come from the local file while the login
// still comes from the system file. A winning value that is not text falls to the default, not to
// the next source, so the local number 4080 yields kUrl although the system file holds "system".
INSTANTIATE_TEST_SUITE_P(
    Table,
    Assembly,
    testing::Values(
        AssemblyCase{"nothing_found_uses_defaults", {}, {}, {}, kUrl, kLogin, "", {Line::none}},
        AssemblyCase{"environment_sets_all_fields",
                     {"KELVRAWORKFLOW__MONGOURL=http://db:27017",
                      "KELVRAWORKFLOW__MONGOLOGIN=svc",
                      "KELVRAWORKFLOW__MONGOPASSWORD=hunter2"},
                     {},
                     {},
                     "http://db:27017",
                     "svc",
                     "hunter2",
                     {Line::none}},
        AssemblyCase{"one_underscore_prefix_ignored",
                     {"KELVRAWORKFLOW_MONGOURL=u"},
                     {},
                     {},
                     kUrl,
                     kLogin,
                     "",
                     {Line::none}},
        AssemblyCase{"mixed_case_key",
                     {"KELVRAWORKFLOW__MongoUrl=u"},
                     {},
                     {},
                     "u",
                     kLogin,
                     "",
                     {Line::none}},
        AssemblyCase{"empty_value_is_not_the_default",
                     {"KELVRAWORKFLOW__MONGOURL="},
                     {},
                     {},
                     "",
                     kLogin,
                     "",
                     {Line::none}},
        AssemblyCase{"local_file_wins_over_system_file",
                     {},
                     R"({"mongourl":"system","mongologin":"sys-login"})",
                     R"({"mongourl":"local","mongopassword":"hunter2"})",
                     "local",
                     "sys-login",
                     "hunter2",
                     {Line::system, Line::local}},
        AssemblyCase{"only_system_file",
                     {},
                     R"({"mongourl":"system"})",
                     {},
                     "system",
                     kLogin,
                     "",
                     {Line::system}},
        AssemblyCase{"only_local_file",
                     {},
                     {},
                     R"({"mongourl":"local"})",
                     "local",
                     kLogin,
                     "",
                     {Line::local}},
        AssemblyCase{"environment_wins_over_files",
                     {"KELVRAWORKFLOW__MONGOURL=env"},
                     R"({"mongourl":"system"})",
                     R"({"mongourl":"local"})",
                     "env",
                     kLogin,
                     "",
                     {Line::system, Line::local}},
        AssemblyCase{"number_in_local_hides_text_in_system",
                     {},
                     R"({"mongourl":"system"})",
                     R"({"mongourl":4080})",
                     kUrl,
                     kLogin,
                     "",
                     {Line::system, Line::local}},
        AssemblyCase{"nested_key_does_not_set_field",
                     {},
                     {},
                     R"({"mongo":{"url":"x"}})",
                     kUrl,
                     kLogin,
                     "",
                     {Line::local}},
        AssemblyCase{"malformed_file_counts_as_absent",
                     {},
                     R"({"mongourl":"system",)",
                     {},
                     kUrl,
                     kLogin,
                     "",
                     {Line::none}},
        AssemblyCase{"malformed_local_file_keeps_system_file",
                     {},
                     R"({"mongourl":"system"})",
                     R"({"mongourl":"local")",
                     "system",
                     kLogin,
                     "",
                     {Line::system}},
        AssemblyCase{"trailing_text_after_first_value_accepted",
                     {},
                     {},
                     R"({"mongourl":"local"} {"mongourl":"second"} garbage)",
                     "local",
                     kLogin,
                     "",
                     {Line::local}},
        AssemblyCase{"empty_file_counts_as_absent", {}, "", {}, kUrl, kLogin, "", {Line::none}},
        AssemblyCase{"top_level_array_counts_as_absent",
                     {},
                     R"([{"mongourl":"system"}])",
                     {},
                     kUrl,
                     kLogin,
                     "",
                     {Line::none}},
        AssemblyCase{"non_json_extension_counts_as_absent",
                     {},
                     R"({"mongourl":"system"})",
                     {},
                     kUrl,
                     kLogin,
                     "",
                     {Line::none},
                     "workflow.yaml"},
        // The environment wins with a map, so the file's text is not consulted.
        AssemblyCase{"environment_text_replaced_by_map_hides_file_text",
                     {"KELVRAWORKFLOW__MONGOURL=env", "KELVRAWORKFLOW__MONGOURL_HOST=h"},
                     R"({"mongourl":"system"})",
                     {},
                     kUrl,
                     kLogin,
                     "",
                     {Line::system}}),
    [](const auto& info) { return info.param.name; });

TEST(GetConfig, SameInstanceFromConcurrentFirstCalls) {
    std::vector<models::Config*> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector no longer grows, so the references
    // stay valid and no lock is needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &models::GetConfig(); });
    // Joining every thread before the results are read makes their writes visible here.
    for (auto& thread : threads) thread.join();
    for (auto* instance : seen) EXPECT_EQ(instance, &models::GetConfig());
    // Obtaining the instance does not load anything into its URL. The check relies on no other
    // test in the same process filling the shared object.
    EXPECT_TRUE(models::GetConfig().MongoUrl.empty());
}

}  // namespace
