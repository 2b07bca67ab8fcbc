#include "settings/load.hpp"
#include "settings_test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using settings_test::environment;

struct AppDirCase {
    std::string name;
    std::string command;
    std::string want;
};

class AppDir : public testing::TestWithParam<AppDirCase> {};

TEST_P(AppDir, FromCommandName) {
    EXPECT_EQ(settings::applicationDirectory(GetParam().command, "/srv/work"),
              fs::path(GetParam().want));
}

// A bare name has no directory part, so the working directory is used. Other relative commands are
// joined to it and normalised: "../opt/kelvra-workflow" from /srv/work gives /srv/opt.
INSTANTIATE_TEST_SUITE_P(
    Table,
    AppDir,
    testing::Values(AppDirCase{"found_on_search_path", "kelvra-workflow", "/srv/work"},
                    AppDirCase{"dot_slash", "./kelvra-workflow", "/srv/work"},
                    AppDirCase{"relative_dir", "build/bin/kelvra-workflow", "/srv/work/build/bin"},
                    AppDirCase{"parent_dir", "../opt/kelvra-workflow", "/srv/opt"},
                    AppDirCase{"absolute", "/usr/local/bin/kelvra-workflow", "/usr/local/bin"},
                    AppDirCase{"root", "/kelvra-workflow", "/"}),
    [](const auto& info) { return info.param.name; });

class Locate : public settings_test::TempDirTest {
protected:
    std::optional<fs::path> locate(std::map<std::string, std::string> variables = {}) {
        return settings::locateSettingsFile(
            root / "work", root / "app", environment(std::move(variables)));
    }
};

TEST_F(Locate, NothingFound) {
    // The conf directory alone is no match; the file in it must exist.
    fs::create_directories(root / "work" / "conf");
    EXPECT_EQ(locate(), std::nullopt);
}

// The files are added in reverse order of preference, so the second result shows that the working
// directory's file displaces one that was already found.
TEST_F(Locate, WorkingDirectoryFirstThenApplicationDirectory) {
    const auto inApp = write("app/conf/app.conf", "");
    EXPECT_EQ(locate(), inApp);
    const auto inWork = write("work/conf/app.conf", "");
    EXPECT_EQ(locate(), inWork);
}

// With dev set, the search skips the working directory's app.conf and takes dev.app.conf from the
// second place. An empty variable acts as unset. With test set there is no matching file, and
// app.conf does not stand in for it.
TEST_F(Locate, RunModeVariableChoosesFileName) {
    write("work/conf/app.conf", "");
    const auto dev = write("app/conf/dev.app.conf", "");
    EXPECT_EQ(locate({{"KELVRA_RUNMODE", "dev"}}), dev);
    EXPECT_EQ(locate({{"KELVRA_RUNMODE", ""}}), root / "work" / "conf" / "app.conf");
    EXPECT_EQ(locate({{"KELVRA_RUNMODE", "test"}}), std::nullopt);
}

TEST_F(Locate, UnreadablePathStillCounts) {
    fs::create_directories(root / "work" / "conf" / "app.conf");  // exists, cannot be read
    write("app/conf/app.conf", "");
    EXPECT_EQ(locate(), root / "work" / "conf" / "app.conf");
    settings::Settings settings;
    EXPECT_THROW(settings::loadSettings(settings, root / "work", root / "app", environment({})),
                 settings::SettingsError);
}

TEST_F(Locate, LoadAppliesFoundFile) {
    const auto path = write("app/conf/app.conf", "HTTPPort = 9090\n");
    settings::Settings settings;
    const auto file = settings::loadSettings(
        settings, root / "work", root / "app", environment({{"KELVRA_RUNMODE", ""}}));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(settings.Listen.HTTPPort, 9090);
}

TEST_F(Locate, NoFileLeavesDefaultsAndIgnoresRunModeVariable) {
    settings::Settings settings;
    EXPECT_EQ(settings::loadSettings(
                  settings, root / "work", root / "app", environment({{"KELVRA_RUNMODE", "dev"}})),
              std::nullopt);
    EXPECT_EQ(settings.RunMode, "prod");
    EXPECT_EQ(settings.Listen.HTTPPort, 8080);
}

}  // namespace
