/*
 * Checks what the settings code says about values it cannot use, and which file and line it names
 * as the origin of a value. A test writes files under a temporary directory, reads conf/app.conf
 * with an empty environment and attaches a collector to the result; lookups and the apply
 * functions then send their remarks there as they run. Remarks are compared as a whole list, so
 * wording and order both count. The last test needs no files and checks the list of setting names.
 */
#include "base/ascii.hpp"
#include "settings/apply.hpp"
#include "settings/file.hpp"
#include "settings_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using settings::SettingsFile;
using settings::SettingsOrigin;
using settings_test::environment;

// Each report as "FILE-NAME:LINE: text", or the text alone.
class Collected final : public settings::SettingsReport {
public:
    void unused(const SettingsOrigin* where, std::string text) override {
        if (where == nullptr) {
            lines.push_back(std::move(text));
        } else {
            lines.push_back(where->file.filename().string() + ":" + std::to_string(where->line) +
                            ": " + text);
        }
    }

    std::vector<std::string> lines;
};

class Report : public settings_test::TempDirTest {
protected:
    SettingsFile read(const std::string& content) {
        SettingsFile file = SettingsFile::read(write("conf/app.conf", content), environment({}));
        // Attached once the file is read, and by pointer: the report is a member of the fixture,
        // so it outlives the file a test keeps in a local variable.
        file.setReport(&report);
        return file;
    }

    Collected report;
};

TEST_F(Report, OriginsFollowIncludesAndTheLineThatWonLast) {
    write("conf/extra.conf", "\n[dev]\nHTTPPort = 1\nHTTPAddr = a\n");
    const SettingsFile file = read("[dev]\nHTTPAddr = b\ninclude extra.conf\nHTTPPort = 2\n");
    const SettingsOrigin* port = file.origin("dev", "httpport");
    const SettingsOrigin* addr = file.origin("dev", "httpaddr");
    ASSERT_NE(port, nullptr);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(port->file.filename(), "app.conf");
    EXPECT_EQ(port->line, 4u);
    EXPECT_EQ(addr->file.filename(), "extra.conf");
    EXPECT_EQ(addr->line, 4u);
    EXPECT_EQ(file.origin("dev", "absent"), nullptr);
}

TEST_F(Report, LookupsReportTheValuesTheyPassOverButNotEmptyOnes) {
    // The port under [dev] is spelled with a letter O, so it is reported and the lookup goes on to
    // 9000. MaxMemory is empty, which gives no value and no remark.
    const SettingsFile file = read(
        "HTTPPort = 9000\nEnableGzip = yes please\nMaxMemory =\n"
        "[dev]\nHTTPPort = 8O80\n");
    EXPECT_EQ(file.lookupInteger("HTTPPort", "dev"), 9000);  // the default section's stands in
    EXPECT_EQ(file.lookupSwitch("EnableGzip", "dev"), std::nullopt);
    EXPECT_EQ(file.lookupInteger("MaxMemory", "dev"), std::nullopt);
    EXPECT_EQ(report.lines,
              (std::vector<std::string>{
                  "app.conf:5: HTTPPort = \"8O80\" is not an integer; the value is not used",
                  "app.conf:2: EnableGzip = \"yes please\" is not a switch (true/false, on/off, "
                  "1/0, ...); the value is not used"}));
}

TEST_F(Report, LookupsWithoutAReportStaySilent) {
    SettingsFile file = read("HTTPPort = eighty\n");
    file.setReport(nullptr);
    EXPECT_EQ(file.lookupInteger("HTTPPort", "prod"), std::nullopt);
    EXPECT_TRUE(report.lines.empty());
}

TEST_F(Report, ApplyReportsWhatItDropsAndIgnores) {
    const SettingsFile file = read(
        "LogOutputs = console;file,{}\nStaticExtensionsToGzip = , ,\n"
        "EnableGzip = true\ngzipMinLength = -5\n[log]\nHTTPAddr = 1.2.3.4\nNoSuchKey = 1\n");
    settings::Settings settings;
    settings::applySettingsFile(settings, file, environment({}));
    settings::applyExtraKeys(settings, file);
    // Splitting at ";" gives "console", dropped for want of a comma, and "file,{}", kept as a name
    // and its configuration.
    EXPECT_EQ(settings.Log.LogOutputs, (std::vector<settings::LogOutput>{{"file", "{}"}}));
    EXPECT_EQ(settings.compression.minLength, 20);
    // A key that names no setting at all is the reader's to report by its name.
    EXPECT_EQ(report.lines,
              (std::vector<std::string>{
                  "app.conf:2: StaticExtensionsToGzip names no extension; the value is not used",
                  "app.conf:1: LogOutputs item \"console\" has no \",\" and is dropped (write "
                  "\"console,\" for no configuration)",
                  "app.conf:6: section [log] sets HTTPAddr, which is not a text setting of the "
                  "Log group; it is ignored",
                  "app.conf:4: gzipMinLength -5 is negative; 20 applies"}));
}

TEST(SettingKeys, NameEverySettingOnceAndHoldTheKeysWithoutEffect) {
    const std::vector<std::string_view> keys = settings::settingKeys();
    std::vector<std::string> lowered;
    // Lowered before sorting, so that two spellings differing only in case become equal
    // neighbours, which adjacent_find then finds.
    for (std::string_view key : keys) lowered.push_back(base::lowerCase(key));
    std::sort(lowered.begin(), lowered.end());
    EXPECT_EQ(std::adjacent_find(lowered.begin(), lowered.end()), lowered.end());
    for (std::string_view key :
         {"HTTPPort", "StaticDir", "LogOutputs", "SessionOn", "sessionConfig"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
    for (std::string_view key : settings::settingsWithoutEffect()) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
}

}  // namespace
