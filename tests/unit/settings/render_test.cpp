/*
 * Checks the JSON object web::renderSettings makes for showing the settings: secrets are masked,
 * groups are nested, values keep their JSON kinds, and some keys appear only while their switch is
 * on. Each test changes a default Settings object and inspects the rendered result, so the
 * untouched defaults are covered as well.
 */
#include "settings/render.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = boost::json;

const std::string kXsrfKey = "xsrf-QJ2m8vZk";
// Shares its last part with the session config below, so one search for that part catches a leak
// from either.
const std::string kProviderConfig = "127.0.0.1:6379,100,redis-pw-7Hc2";
const std::string kSessionConfig = R"({"providerConfig":"redis-pw-7Hc2"})";

TEST(RenderSettings, SecretsThatAreSetShowAsRedacted) {
    web::Settings settings;
    settings.WebConfig.EnableXSRF = true;
    settings.WebConfig.XSRFKey = kXsrfKey;
    // sessionConfig is rendered only while sessions are on; without this the lookup of that key
    // would throw.
    settings.WebConfig.Session.SessionOn = true;
    settings.WebConfig.Session.SessionProviderConfig = kProviderConfig;
    settings.sessionConfig = kSessionConfig;
    const json::object out = web::renderSettings(settings);
    const std::string text = json::serialize(out);
    // Searches the whole output, so a secret under an unexpected key is found too. The session
    // config is searched by its password alone, because serializing would escape its quotes and
    // hide a match of the full text.
    for (const std::string& secret : {kXsrfKey, kProviderConfig, std::string("redis-pw-7Hc2")}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    const json::object& web = out.at("WebConfig").as_object();
    EXPECT_EQ(web.at("XSRFKey"), "redacted");
    EXPECT_EQ(web.at("Session").at("SessionProviderConfig"), "redacted");
    EXPECT_EQ(out.at("sessionConfig"), "redacted");
}

TEST(RenderSettings, UnsetSecretsShowEmpty) {
    const json::object out = web::renderSettings(web::Settings());
    // An empty string tells a reader that no secret is set, which "redacted" would hide.
    EXPECT_EQ(out.at("WebConfig").at("XSRFKey"), "");
    EXPECT_EQ(out.at("WebConfig").at("Session").at("SessionProviderConfig"), "");
}

TEST(RenderSettings, GroupsNestAsInTheFileAndKeepTheirKinds) {
    web::Settings settings;
    settings.Listen.HTTPPort = 9090;
    settings.Listen.EnableAdmin = true;
    settings.WebConfig.StaticDir["/swagger"] = "swagger";
    settings.Listen.HTTPSKeyFile = "/etc/kelvra/tls/server.key";
    const json::object out = web::renderSettings(settings);
    EXPECT_EQ(out.at("RunMode"), "prod");
    EXPECT_EQ(out.at("Listen").at("HTTPPort"), 9090);
    EXPECT_EQ(out.at("Listen").at("EnableAdmin"), true);
    EXPECT_EQ(out.at("Listen").at("AdminPort"), 8088);
    // A key file is named, never read.
    EXPECT_EQ(out.at("Listen").at("HTTPSKeyFile"), "/etc/kelvra/tls/server.key");
    // The entry added above joins the default /static one. Boost.JSON compares objects without
    // regard to member order.
    EXPECT_EQ(out.at("WebConfig").at("StaticDir"),
              (json::object{{"/static", "static"}, {"/swagger", "swagger"}}));
    EXPECT_EQ(out.at("WebConfig").at("StaticExtensionsToGzip"), (json::array{".css", ".js"}));
    EXPECT_EQ(out.at("Log").at("LogOutputs"),
              (json::array{json::object{{"kind", "console"}, {"config", ""}}}));
}

TEST(RenderSettings, KeysReadWhenServingBeginsShowOnlyWhileTheirSwitchIsOn) {
    web::Settings settings;
    EXPECT_FALSE(web::renderSettings(settings).contains("gzipMinLength"));
    EXPECT_FALSE(web::renderSettings(settings).contains("sessionConfig"));
    // The level and length below are defaults; they show up once gzip is on.
    settings.EnableGzip = true;
    settings.compression.methods = {"GET", "POST"};
    const json::object out = web::renderSettings(settings);
    EXPECT_EQ(out.at("gzipMinLength"), 20);
    EXPECT_EQ(out.at("gzipCompressLevel"), 1);
    EXPECT_EQ(out.at("includedMethods"), (json::array{"GET", "POST"}));
}

}  // namespace
