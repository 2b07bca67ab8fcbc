#include "base/ascii.hpp"
#include "settings/apply.hpp"
#include "settings/file.hpp"
#include "settings/render.hpp"
#include "settings_test_support.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

namespace json = boost::json;

// conf/app.conf.example: every setting with its default, so that copying it changes nothing.
class Example : public settings_test::TempDirTest {
protected:
    static std::string text() {
        const char* source = std::getenv("KELVRA_SOURCE_DIR");
        if (source == nullptr) throw std::runtime_error("KELVRA_SOURCE_DIR is not set");
        std::ifstream in(std::string(source) + "/conf/app.conf.example");
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
};

TEST_F(Example, SetsEveryKeyOrNamesItAsWithoutEffect) {
    const std::string content = text();
    const settings::SettingsFile file =
        settings::SettingsFile::read(write("app.conf", content), settings_test::environment({}));
    std::set<std::string> commented;
    const std::regex commentedKey(R"(^# (\w+) =)");
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, commentedKey)) commented.insert(match[1]);
    }
    const auto withoutEffect = settings::settingsWithoutEffect();
    for (std::string_view key : settings::settingKeys()) {
        const bool noEffect =
            std::find(withoutEffect.begin(), withoutEffect.end(), key) != withoutEffect.end();
        if (noEffect) {
            EXPECT_TRUE(commented.contains(std::string(key))) << key;
        } else {
            EXPECT_NE(file.find("default", base::lowerCase(key)), nullptr) << key;
        }
    }
}

TEST_F(Example, AppliedOnTheDefaultsChangesOnlyTheCertificateCache) {
    const auto env = settings_test::environment({});
    const settings::SettingsFile file =
        settings::SettingsFile::read(write("app.conf", text()), env);
    settings::Settings applied;
    settings::applySettingsFile(applied, file, env);
    applied.EnableGzip = true;  // so that the compression keys are read
    settings::applyExtraKeys(applied, file);
    settings::Settings defaults;
    defaults.EnableGzip = true;
    // The one departure: the certificate cache in the state directory of the systemd unit.
    EXPECT_EQ(applied.Listen.TLSCacheDir, "/var/lib/kelvra-workflow");
    defaults.Listen.TLSCacheDir = applied.Listen.TLSCacheDir;
    EXPECT_EQ(json::serialize(settings::settingsJson(applied)),
              json::serialize(settings::settingsJson(defaults)));
}

}  // namespace
