#include "settings/render.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;

TEST(SettingsJson, ShowsEverySettingAndRedactsTheSecretsThatAreSet) {
    settings::Settings settings;
    settings.Listen.HTTPPort = 9090;
    settings.WebConfig.XSRFKey = "xsrf-s3cret";
    settings.WebConfig.Session.SessionProviderConfig = "provider-s3cret";
    settings.sessionConfig = R"({"providerConfig":"session-s3cret"})";
    settings.Log.LogOutputs = {{"file", R"({"filename":"app.log"})"}};
    settings.Listen.ACMEDirectory = "https://acme:pw-s3cret@ca.test/dir?token=token-s3cret";
    const json::object rendered = settings::settingsJson(settings);

    EXPECT_EQ(json::serialize(rendered).find("s3cret"), std::string::npos);
    EXPECT_EQ(rendered.at("WebConfig").at("XSRFKey"), "redacted");
    EXPECT_EQ(rendered.at("WebConfig").at("Session").at("SessionProviderConfig"), "redacted");
    EXPECT_EQ(rendered.at("sessionConfig"), "redacted");
    EXPECT_EQ(rendered.at("Listen").at("ACMEDirectory"),
              "https://redacted@ca.test/dir?token=redacted");
    EXPECT_EQ(rendered.at("Listen").at("HTTPPort"), 9090);
    EXPECT_EQ(rendered.at("Listen").at("HTTPSKeyFile"), "");  // a path, never the key itself
    EXPECT_EQ(rendered.at("WebConfig").at("StaticDir"), (json::object{{"/static", "static"}}));
    EXPECT_EQ(
        rendered.at("Log").at("LogOutputs"),
        (json::array{json::object{{"kind", "file"}, {"config", R"({"filename":"app.log"})"}}}));
}

TEST(SettingsJson, AnUnsetSecretStaysEmpty) {
    const json::object rendered = settings::settingsJson(settings::Settings());
    EXPECT_EQ(rendered.at("WebConfig").at("XSRFKey"), "");
    EXPECT_EQ(rendered.at("sessionConfig"), "");
}

}  // namespace
