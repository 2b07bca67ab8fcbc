#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace startup {

// The user a file's permissions are weighed against: the one the service runs as.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary, the primary one among them or not

    // This process's effective user and groups.
    static Account current();
    // The user of that name (or number) with its groups; none with `error` set when there is
    // no such user.
    static std::optional<Account> named(std::string_view name, std::string& error);
};

// The errno an open(path, O_WRONLY | O_APPEND | O_CREAT) by `account` would fail with, 0 when
// it would succeed; told from the permissions of the file and of the directories on its way and
// the mount it is on, so nothing is opened and nothing is made.
int appendOrCreateError(const std::string& path, const Account& account);

}  // namespace startup
