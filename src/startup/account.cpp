#include "startup/account.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace startup {

namespace fs = std::filesystem;

namespace {

enum Access : mode_t { read = 4, write = 2, search = 1 };

// The permission bits decide for anyone but the superuser, which needs none of them here (a
// directory it may search, a file it may write).
bool allowed(const struct stat& status, const Account& account, mode_t wanted) {
    if (account.uid == 0) return true;
    mode_t granted = status.st_mode & S_IRWXO;
    if (status.st_uid == account.uid) {
        granted = (status.st_mode & S_IRWXU) >> 6;
    } else if (status.st_gid == account.gid ||
               std::find(account.groups.begin(), account.groups.end(), status.st_gid) !=
                   account.groups.end()) {
        granted = (status.st_mode & S_IRWXG) >> 3;
    }
    return (granted & wanted) == wanted;
}

bool onReadOnlyMount(const fs::path& path) {
    struct statvfs mount {};

    return ::statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0;
}

// Every directory from the root (or the working directory) down to `dir` must be searchable.
int searchError(const fs::path& dir, const Account& account) {
    fs::path walked = dir.is_absolute() ? fs::path("/") : fs::path(".");
    auto check = [&]() -> int {
        struct stat status {};
        if (::stat(walked.c_str(), &status) != 0) return errno;
        if (!S_ISDIR(status.st_mode)) return ENOTDIR;
        return allowed(status, account, search) ? 0 : EACCES;
    };
    if (const int error = check(); error != 0) return error;
    for (const fs::path& part : dir.relative_path()) {
        walked /= part;
        if (const int error = check(); error != 0) return error;
    }
    return 0;
}

}  // namespace

Account Account::current() {
    Account account{::geteuid(), ::getegid(), {}};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        account.groups.resize(static_cast<size_t>(count));
        account.groups.resize(
            static_cast<size_t>(std::max(0, ::getgroups(count, account.groups.data()))));
    }
    return account;
}

std::optional<Account> Account::named(std::string_view name, std::string& error) {
    const std::string text(name);
    const passwd* entry = ::getpwnam(text.c_str());
    uid_t number = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (entry == nullptr && failed == std::errc() && end == name.data() + name.size()) {
        entry = ::getpwuid(number);
    }
    if (entry == nullptr) {
        error = "no user \"" + text + "\" on this system";
        return std::nullopt;
    }
    Account account{entry->pw_uid, entry->pw_gid, {}};
    int count = 32;
    account.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(entry->pw_name, entry->pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<size_t>(count));
        ::getgrouplist(entry->pw_name, entry->pw_gid, account.groups.data(), &count);
    }
    account.groups.resize(static_cast<size_t>(count));
    return account;
}

int appendOrCreateError(const std::string& path, const Account& account) {
    const fs::path file(path);
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    if (const int error = searchError(dir, account); error != 0) return error;

    struct stat status {};

    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return EISDIR;
        if (!allowed(status, account, write)) return EACCES;
        // A device or a pipe is written where it is; a file needs a writable mount.
        if (S_ISREG(status.st_mode) && onReadOnlyMount(file)) return EROFS;
        return 0;
    }
    if (errno != ENOENT) return errno;
    // A file to make: its directory must exist, and take a new entry from this user.
    if (::stat(dir.c_str(), &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    if (!allowed(status, account, write | search)) return EACCES;
    if (onReadOnlyMount(dir)) return EROFS;
    return 0;
}

}  // namespace startup
