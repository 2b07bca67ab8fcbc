/*
 * Writes small settings files into a temporary directory, applies them over the defaults and
 * checks which source wins. The sources are top-level keys, run-mode sections, group sections and
 * environment variables, and much depends on when the run mode becomes known. apply() leaves its
 * results in settings and file; the tests of extra keys then pass both to applyExtraKeys, a second
 * step that reads further keys from the same file. A value of the wrong kind leaves the default,
 * while a group section that sets anything but text is refused with an exception.
 */
#include "settings/apply.hpp"
#include "settings_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using settings::Settings;
using settings::SettingsError;
using settings::SettingsFile;
using settings_test::environment;

class Apply : public settings_test::TempDirTest {
protected:
    // Parses `content` as the settings file and applies it to `settings` (defaults first).
    void apply(const std::string& content, std::map<std::string, std::string> variables = {}) {
        const auto env = environment(std::move(variables));
        file = SettingsFile::read(write("conf/app.conf", content), env);
        settings::applySettingsFile(settings, file, env);
    }

    // Keeps its values between calls of apply(), so a test that wants the defaults back assigns {}
    // first.
    Settings settings;
    // Kept after apply() because applyExtraKeys reads from it again.
    SettingsFile file;
};

TEST_F(Apply, RunModeFromFileSelectsSectionForLaterKeys) {
    apply("RunMode = dev\n[dev]\nhttpport = 9090\n");
    EXPECT_EQ(settings.RunMode, "dev");
    EXPECT_TRUE(settings.devMode());
    EXPECT_EQ(settings.Listen.HTTPPort, 9090);
}

TEST_F(Apply, RunModeFromVariableOnlyIsTooLateForPlainKeys) {
    // RunMode ends as dev, but the variable takes effect after the plain keys were looked up, so
    // [dev] is missed and the port stays 8080.
    apply("[dev]\nHTTPPort = 9090\n", {{"KELVRA_RUNMODE", "dev"}});
    EXPECT_EQ(settings.RunMode, "dev");
    EXPECT_EQ(settings.Listen.HTTPPort, 8080);
}

TEST_F(Apply, RunModeVariableAndEmptyFile) {
    apply("", {{"KELVRA_RUNMODE", "dev"}});
    EXPECT_EQ(settings.RunMode, "dev");
    settings = {};
    // A variable that is set but empty does not override the file.
    apply("RunMode = test\n", {{"KELVRA_RUNMODE", ""}});
    EXPECT_EQ(settings.RunMode, "test");
}

TEST_F(Apply, AppNameAndRunModeAreLookedUpUnderProd) {
    // These two keys are looked up while the run mode is still prod, so [prod] beats the top-level
    // dev. The RunMode found there, staging, then picks the section for ServerName, and [dev] is
    // not used.
    apply(
        "RunMode = dev\n"
        "[prod]\nAppName = from prod\nRunMode = staging\n"
        "[dev]\nAppName = from dev\n"
        "[staging]\nServerName = from staging\n");
    EXPECT_EQ(settings.AppName, "from prod");
    EXPECT_EQ(settings.RunMode, "staging");
    EXPECT_EQ(settings.ServerName, "from staging");
}

TEST_F(Apply, UpperCaseRunModeConsultsLowerCaseSectionWithoutDevEffects) {
    // The section is looked up in lower case, so DEV finds [dev], but devMode() wants the exact
    // text dev.
    apply("RunMode = DEV\n[dev]\nHTTPPort = 9090\n");
    EXPECT_EQ(settings.RunMode, "DEV");
    EXPECT_FALSE(settings.devMode());
    EXPECT_EQ(settings.Listen.HTTPPort, 9090);
}

TEST_F(Apply, VariableRunModeSelectsSectionForSpecialForms) {
    // Two run modes act in one pass. The file's test gives the plain key HTTPPort its 7000; then
    // the variable's dev takes over, and the keys with special forms read [dev], giving 5 and the
    // /dl entry.
    apply(
        "RunMode = test\n"
        "[test]\nHTTPPort = 7000\nStaticCacheFileSize = 1\n"
        "[dev]\nHTTPPort = 9090\nStaticCacheFileSize = 5\nStaticDir = dl:down\n",
        {{"KELVRA_RUNMODE", "dev"}});
    EXPECT_EQ(settings.RunMode, "dev");
    EXPECT_EQ(settings.Listen.HTTPPort, 7000);
    EXPECT_EQ(settings.WebConfig.StaticCacheFileSize, 5);
    EXPECT_EQ(settings.WebConfig.StaticDir, (std::map<std::string, std::string>{{"/dl", "down"}}));
}

TEST_F(Apply, WrongKindOrEmptyValueKeepsDefault) {
    // 8O80 has a letter O in it, and 1e6 is not taken as an integer either.
    apply("HTTPPort = 8O80\nEnableHTTP = maybe\nHTTPAddr =\nMaxMemory = 1e6\n");
    const Settings defaults;
    EXPECT_EQ(settings.Listen.HTTPPort, 8080);
    EXPECT_EQ(settings.Listen.EnableHTTP, true);
    EXPECT_EQ(settings.Listen.HTTPAddr, "");
    EXPECT_EQ(settings.MaxMemory, defaults.MaxMemory);
}

TEST_F(Apply, EveryGroupIsLookedUp) {
    apply(
        "routercasesensitive = false\n"
        "MaxUploadSize = 1024\n"
        "HTTPAddr = ${BIND||127.0.0.1}\n"
        "ServerTimeOut = 30\n"
        "GracefulTimeout = 5\n"
        "HeaderTimeOut = 10\n"
        "idletimeout = 0\n"
        "DrainDelay = 7\n"
        "EnableXSRF = on\n"
        "XSRFKey = secret\n"
        "AccessLogs = true\n"
        "FileLineNum = off\n"
        "SessionOn = 1\n"
        "SessionName = sid\n");
    EXPECT_FALSE(settings.RouterCaseSensitive);
    EXPECT_EQ(settings.MaxUploadSize, 1024);
    EXPECT_EQ(settings.Listen.HTTPAddr, "127.0.0.1");
    EXPECT_EQ(settings.Listen.ServerTimeOut, 30);
    EXPECT_EQ(settings.Listen.GracefulTimeout, 5);
    EXPECT_EQ(settings.Listen.HeaderTimeOut, 10);
    EXPECT_EQ(settings.Listen.IdleTimeOut, 0);
    EXPECT_EQ(settings.Listen.DrainDelay, 7);
    EXPECT_TRUE(settings.WebConfig.EnableXSRF);
    EXPECT_EQ(settings.WebConfig.XSRFKey, "secret");
    EXPECT_TRUE(settings.Log.AccessLogs);
    EXPECT_FALSE(settings.Log.FileLineNum);
    EXPECT_TRUE(settings.WebConfig.Session.SessionOn);
    EXPECT_EQ(settings.WebConfig.Session.SessionName, "sid");
}

TEST_F(Apply, NoEffectKeysAreAccepted) {
    EXPECT_NO_THROW(apply(
        "AutoRender = false\nEnableDocs = true\nFlashName = F\nFlashSeparator = S\n"
        "TemplateLeft = <<\nTemplateRight = >>\nCommentRouterPath = c\n"
        "SessionProviderConfig = p\nSessionCookieLifeTime = 5\nSessionAutoSetCookie = false\n"
        "SessionDomain = d\nSessionDisableHTTPOnly = true\nSessionEnableSidInHTTPHeader = true\n"
        "SessionNameInHTTPHeader = H\nSessionEnableSidInURLQuery = true\n"
        "SessionCookieSameSite = Lax\nSessionIDPrefix = x\n"));
}

struct StaticDirCase {
    std::string name;
    std::string value;
    std::map<std::string, std::string> want;
};

// Apply already derives from testing::Test, so the parameters come through WithParamInterface;
// TestWithParam would add a second Test base.
class StaticDirForms : public Apply, public testing::WithParamInterface<StaticDirCase> {};

TEST_P(StaticDirForms, ReplacesWholeMap) {
    apply("StaticDir = " + GetParam().value + "\n");
    // Compares the entire map, so the default /static entry must be gone once StaticDir gives an
    // item.
    EXPECT_EQ(settings.WebConfig.StaticDir, GetParam().want);
}

// Items are parted by blanks and split at their first colon. The prefix loses its outer slashes
// and gets one in front, while the directory keeps its text: //docs//, having no colon, serves as
// both and maps /docs to //docs//.
INSTANTIATE_TEST_SUITE_P(
    Table,
    StaticDirForms,
    testing::Values(StaticDirCase{"prefix_and_dir", "download:down", {{"/download", "down"}}},
                    StaticDirCase{"slashes_trimmed_from_prefix",
                                  "/assets/:public/a",
                                  {{"/assets", "public/a"}}},
                    StaticDirCase{"item_without_colon", "//docs//", {{"/docs", "//docs//"}}},
                    StaticDirCase{"split_at_first_colon", "a:b:c", {{"/a", "b:c"}}},
                    StaticDirCase{"several_items", "a:x \t b", {{"/a", "x"}, {"/b", "b"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Apply, EmptyStaticDirKeepsDefault) {
    apply("StaticDir =\n");
    EXPECT_EQ(settings.WebConfig.StaticDir,
              (std::map<std::string, std::string>{{"/static", "static"}}));
}

TEST_F(Apply, StaticExtensionsToGzip) {
    // Split at commas and trimmed: css gains its dot, .js and .svg keep theirs, and the empty item
    // between two commas is dropped.
    apply("StaticExtensionsToGzip =  css, .js ,, .svg \n");
    EXPECT_EQ(settings.WebConfig.StaticExtensionsToGzip,
              (std::vector<std::string>{".css", ".js", ".svg"}));
    settings = {};
    // No item is left once the empty ones are dropped, so the default list stays.
    apply("StaticExtensionsToGzip = , ,\n");
    EXPECT_EQ(settings.WebConfig.StaticExtensionsToGzip, (std::vector<std::string>{".css", ".js"}));
}

TEST_F(Apply, LogOutputsKindAndConfigPairs) {
    // Semicolons part the outputs, and the first comma in each parts kind from configuration, so
    // the comma inside the JSON text survives. The console entry has an empty configuration; bogus
    // has no comma and is left out.
    apply("LogOutputs = console,;file,{\"filename\":\"a,b.log\"};bogus\n");
    EXPECT_EQ(settings.Log.LogOutputs,
              (std::vector<settings::LogOutput>{{"console", ""},
                                                {"file", "{\"filename\":\"a,b.log\"}"}}));
}

TEST_F(Apply, GroupSectionsSetTextSettingsOverridingLookup) {
    // Group sections win over the plain lookup, so [listen] replaces 10.0.0.1. Section and key
    // names ignore case, and a key that names no setting is passed over.
    apply(
        "HTTPAddr = 10.0.0.1\n"
        "[listen]\nhttpaddr = 127.0.0.1\nnot a setting = 1\n"
        "[WebConfig]\nViewsPath = templates\n"
        "[log]\nAccessLogsFormat = JSON_FORMAT\n"
        "[session]\nSessionOn = 1\n");
    EXPECT_EQ(settings.Listen.HTTPAddr, "127.0.0.1");
    EXPECT_EQ(settings.WebConfig.ViewsPath, "templates");
    EXPECT_EQ(settings.Log.AccessLogsFormat, "JSON_FORMAT");
    EXPECT_FALSE(settings.WebConfig.Session.SessionOn);  // [session] is no group section
}

// A file whose group sections cannot be applied, and the setting the reason names.
struct RefusedCase {
    std::string name;
    std::string content;
    std::string reason;
};

class RefusedSections : public Apply, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSections, FailWithReason) {
    try {
        apply(GetParam().content);
        FAIL() << "applied";
    } catch (const SettingsError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(
            text.starts_with("applying the settings file to the web server settings failed: " +
                             (root / "conf" / "app.conf").string() + ": "))
            << text;
        // Each row holds only part of the reason, so it is searched for instead of compared whole.
        EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
    }
}

// In a group section a key of any listed kind is refused even if its value would parse, as with
// enablehttp = true. The reason uses the setting's own spelling, HTTPPort for httpport. The last
// row is refused for the section's name, not for a key in it.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RefusedSections,
    testing::Values(
        RefusedCase{"listen_integer",
                    "[listen]\nHTTPAddr = a\nhttpport = 9000\n",
                    "sets HTTPPort (integer)"},
        RefusedCase{"listen_switch", "[Listen]\nenablehttp = true\n", "sets EnableHTTP (switch)"},
        RefusedCase{"webconfig_map", "[webconfig]\nstaticdir = a:b\n", "sets StaticDir (map)"},
        RefusedCase{"webconfig_list",
                    "[webconfig]\nStaticExtensionsToGzip = .x\n",
                    "sets StaticExtensionsToGzip (list)"},
        RefusedCase{"webconfig_session", "[webconfig]\nsession = x\n", "sets Session (group)"},
        RefusedCase{
            "log_outputs", "[log]\nlogoutputs = console,\n", "sets LogOutputs (set of outputs)"},
        RefusedCase{"top_level_setting_section",
                    "[RunMode]\nk = v\n",
                    "[runmode] is named like the setting RunMode"}),
    [](const auto& info) { return info.param.name; });

// Extra keys read when serving begins.
struct ExtraCase {
    std::string name;
    std::string content;
    settings::CompressionSettings want;
};

class ExtraKeys : public Apply, public testing::WithParamInterface<ExtraCase> {};

TEST_P(ExtraKeys, Compression) {
    // The switch goes first so that it stays a top-level key even when the row opens a section.
    apply("EnableGzip = true\n" + GetParam().content);
    settings::applyExtraKeys(settings, file);
    EXPECT_EQ(settings.compression.minLength, GetParam().want.minLength);
    EXPECT_EQ(settings.compression.level, GetParam().want.level);
    EXPECT_EQ(settings.compression.methods, GetParam().want.methods);
}

// The wanted values are minimum length, level and methods. Levels 0 and 9 stand, but -1 and 10
// fall back to 1; a length of 0 stands and -5 falls back to 20. Methods are split at semicolons
// and upper-cased, so get;Post gives GET and POST.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ExtraKeys,
    testing::Values(
        ExtraCase{"defaults", "", {20, 1, {"GET"}}},
        ExtraCase{"set",
                  "gzipMinLength = 100\ngzipCompressLevel = 9\nincludedMethods = get;Post\n",
                  {100, 9, {"GET", "POST"}}},
        ExtraCase{"zero_values", "gzipMinLength = 0\ngzipCompressLevel = 0\n", {0, 0, {"GET"}}},
        ExtraCase{"negative_length_and_level",
                  "gzipMinLength = -5\ngzipCompressLevel = -1\n",
                  {20, 1, {"GET"}}},
        ExtraCase{"level_above_nine", "gzipCompressLevel = 10\n", {20, 1, {"GET"}}},
        ExtraCase{
            "not_integers", "gzipMinLength = ten\ngzipCompressLevel = high\n", {20, 1, {"GET"}}},
        ExtraCase{"empty_methods", "includedMethods =\n", {20, 1, {"GET"}}},
        ExtraCase{
            "run_mode_section", "RunMode = dev\n[dev]\ngzipMinLength = 50\n", {50, 1, {"GET"}}}),
    [](const auto& info) { return info.param.name; });

struct FormFieldsCase {
    std::string name, content;
    int64_t want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const FormFieldsCase& c, std::ostream* os) {
    *os << c.name;
}

class MaxFormFields : public Apply, public testing::WithParamInterface<FormFieldsCase> {};

// Unlike the compression keys, this one is read with no switch turned on.
TEST_P(MaxFormFields, IsAnExtraKey) {
    apply(GetParam().content);
    settings::applyExtraKeys(settings, file);
    EXPECT_EQ(settings.MaxFormFields, GetParam().want);
}

// The 7 in [dev] wins over the top-level 5. Zero does not lift the limit: like a negative number
// or text, it leaves 10000.
INSTANTIATE_TEST_SUITE_P(
    Table,
    MaxFormFields,
    testing::Values(FormFieldsCase{"default", "", 10000},
                    FormFieldsCase{"set_in_any_case", "maxformfields = 50\n", 50},
                    FormFieldsCase{"run_mode_section_first",
                                   "RunMode = dev\nMaxFormFields = 5\n[dev]\nMaxFormFields = 7\n",
                                   7},
                    FormFieldsCase{"zero_keeps_the_default", "MaxFormFields = 0\n", 10000},
                    FormFieldsCase{"negative_keeps_the_default", "MaxFormFields = -3\n", 10000},
                    FormFieldsCase{
                        "not_a_number_keeps_the_default", "MaxFormFields = many\n", 10000}),
    [](const auto& info) { return info.param.name; });

TEST_F(Apply, ExtraKeysNeedTheirSwitch) {
    // Neither EnableGzip nor SessionOn is given, so both keys are ignored and the defaults stay.
    apply("gzipMinLength = 100\nsessionConfig = {\"cookieName\":\"s\"}\n");
    settings::applyExtraKeys(settings, file);
    EXPECT_EQ(settings.compression.minLength, 20);
    EXPECT_EQ(settings.sessionConfig, "");

    // apply() replaces file, so the second applyExtraKeys sees the switch together with its key.
    apply("SessionOn = true\nsessionConfig = {\"cookieName\":\"s\"}\n");
    settings::applyExtraKeys(settings, file);
    EXPECT_EQ(settings.sessionConfig, "{\"cookieName\":\"s\"}");
}

}  // namespace
