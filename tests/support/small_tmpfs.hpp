#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

// A tmpfs of a few bytes on a fresh directory, for a full disk. It is mounted in a mount
// namespace of the calling process's own, so nothing outside the process sees it; call it before
// the process starts threads. `refused()` says why it could not be made, for a skip.
class SmallTmpfs {
public:
    explicit SmallTmpfs(size_t bytes) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvra-fs-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            refused_ = "mkdtemp: " + std::string(std::strerror(errno));
            return;
        }
        path_ = pattern;
        if (::unshare(CLONE_NEWNS) != 0) {
            refused_ = "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused_ = "making / private: " + std::string(std::strerror(errno));
        } else if (::mount("tmpfs",
                           path_.c_str(),
                           "tmpfs",
                           0,
                           ("size=" + std::to_string(bytes)).c_str()) != 0) {
            refused_ = "mount -t tmpfs: " + std::string(std::strerror(errno));
        } else {
            mounted_ = true;
        }
    }

    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    ~SmallTmpfs() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

    // Empty once mounted.
    const std::string& refused() const { return refused_; }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string refused_;
    bool mounted_ = false;
};
