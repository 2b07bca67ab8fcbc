// Whether a log file could be appended to or made, told from permission bits for a user that is
// not the one running the test: nothing is opened, nothing is made.
#include "startup/account.hpp"

#include "temp_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Whose permissions are weighed: the owner of what the test makes, whoever runs it; a user
// that owns nothing here and is in no group of it; one in the group of what the test makes;
// the superuser.
enum class Who { owner, stranger, groupMember, superuser };

constexpr uid_t kNobodyHere = 54321;

// The superuser needs no permission bits: run as root, the test gives what it makes to another.
uid_t ownerUid() {
    return ::geteuid() == 0 ? kNobodyHere + 1 : ::geteuid();
}

startup::Account accountOf(Who who) {
    switch (who) {
        case Who::owner:
            return {ownerUid(), kNobodyHere, {}};
        case Who::stranger:
            return {kNobodyHere, kNobodyHere, {kNobodyHere}};
        case Who::groupMember:
            return {kNobodyHere, kNobodyHere, {kNobodyHere, ::getegid()}};
        case Who::superuser:
            return {0, 0, {0}};
    }
    return {};
}

struct Case {
    const char* name;
    mode_t dirMode;
    std::optional<mode_t> fileMode;  // none: the file is not there
    Who who;
    int error;  // the errno open(2) would give that user; 0: it would open
};

class AppendOrCreate : public testing::TestWithParam<Case> {};

TEST_P(AppendOrCreate, IsToldWithoutOpening) {
    const Case& c = GetParam();
    const TempDirectory dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path logs = dir.path() / "logs";
    fs::create_directory(logs);
    const fs::path file = logs / "app.log";
    if (c.fileMode) {
        dir.write("logs/app.log", "a line\n");
        fs::permissions(file, fs::perms(*c.fileMode));
    }
    fs::permissions(logs, fs::perms(c.dirMode));
    for (const fs::path& made : {logs, file}) {
        if (fs::exists(made)) ASSERT_EQ(::lchown(made.c_str(), ownerUid(), -1), 0);
    }
    EXPECT_EQ(startup::appendOrCreateError(file.string(), accountOf(c.who)), c.error);
    EXPECT_EQ(fs::exists(file), c.fileMode.has_value());
    fs::permissions(logs, fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    AppendOrCreate,
    testing::Values(
        Case{"new_file_in_a_directory_open_to_all", 0777, std::nullopt, Who::stranger, 0},
        Case{"new_file_in_a_directory_closed_to_others", 0755, std::nullopt, Who::stranger, EACCES},
        Case{"new_file_in_a_directory_others_cannot_search",
             0776,
             std::nullopt,
             Who::stranger,
             EACCES},
        Case{"new_file_in_the_users_own_directory", 0700, std::nullopt, Who::owner, 0},
        Case{"file_of_another_user", 0755, 0644, Who::stranger, EACCES},
        Case{"file_anyone_may_write", 0755, 0666, Who::stranger, 0},
        Case{"file_behind_a_directory_others_cannot_search", 0750, 0666, Who::stranger, EACCES},
        Case{"file_of_the_user", 0700, 0600, Who::owner, 0},
        Case{"file_of_the_user_without_write", 0700, 0400, Who::owner, EACCES},
        Case{"file_the_users_group_may_write", 0755, 0664, Who::groupMember, 0},
        Case{"superuser_needs_no_permission_bits", 0500, 0400, Who::superuser, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendOrCreatePaths, MissingDirectoryAndFileOnTheWay) {
    const TempDirectory dir;
    dir.write("afile", "");
    const startup::Account me = startup::Account::current();
    EXPECT_EQ(startup::appendOrCreateError((dir.path() / "nodir/app.log").string(), me), ENOENT);
    EXPECT_EQ(startup::appendOrCreateError((dir.path() / "afile/app.log").string(), me), ENOTDIR);
    fs::create_directory(dir.path() / "adir");
    EXPECT_EQ(startup::appendOrCreateError((dir.path() / "adir").string(), me), EISDIR);
    EXPECT_FALSE(fs::exists(dir.path() / "nodir"));
}

TEST(AccountNamed, FindsUsersByNameOrNumberAndRefusesOthers) {
    std::string error;
    const auto root = startup::Account::named("root", error);
    ASSERT_TRUE(root.has_value()) << error;
    EXPECT_EQ(root->uid, 0u);
    const auto byNumber = startup::Account::named("0", error);
    ASSERT_TRUE(byNumber.has_value()) << error;
    EXPECT_EQ(byNumber->uid, 0u);
    EXPECT_FALSE(startup::Account::named("no-such-user-here", error).has_value());
    EXPECT_EQ(error, "no user \"no-such-user-here\" on this system");
}

}  // namespace
