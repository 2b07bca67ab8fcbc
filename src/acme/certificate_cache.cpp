/*
 * Keeps named files in one directory, and reports an unusable directory or a failed write as a
 * CacheSetupError carrying the system's reason. The constructor makes the directory and proves it
 * writable, while checkUsable predicts that outcome without touching the disk's content. Writes go
 * to a temporary file that is then renamed over the target.
 */
#include "acme/certificate_cache.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace acme {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, std::string_view what, int error) {
    throw CacheSetupError("TLSCacheDir " + path.string() + ": " + std::string(what) + ": " +
                          std::strerror(error));
}

}  // namespace

CertificateCache::CertificateCache(fs::path dir) : dir_(std::move(dir)) {
    if (dir_.empty()) dir_ = ".";

    struct stat st {};

    if (::stat(dir_.c_str(), &st) != 0) {
        // Each folder made here is the owner's alone: keys live in it.
        fs::path made;
        // For "/var/cache/x" this tries "/", "/var", "/var/cache" and the whole path in turn;
        // EEXIST just means that level is already there.
        for (const fs::path& part : dir_) {
            made /= part;
            if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) fail(made, "create", errno);
        }
        if (::stat(dir_.c_str(), &st) != 0) fail(dir_, "create", errno);
    }
    if (!S_ISDIR(st.st_mode)) fail(dir_, "not a directory", ENOTDIR);
    // A probe file: permission bits alone do not tell (a privileged process ignores them, a
    // read-only mount does not).
    std::string probe = (dir_ / ".write-probe-XXXXXX").string();
    // mkstemp fills in the name in place, so probe then holds the path to unlink.
    const base::UniqueFd probeFile(::mkstemp(probe.data()));
    if (!probeFile) fail(dir_, "cannot be written", errno);
    ::unlink(probe.c_str());
}

void CertificateCache::checkUsable(fs::path dir) {
    if (dir.empty()) dir = ".";

    struct stat st {};

    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) fail(dir, "not a directory", ENOTDIR);
        if (::access(dir.c_str(), W_OK | X_OK) != 0) fail(dir, "cannot be written", errno);
        return;
    }
    // The first folder on the way that is missing is the one the constructor would make.
    fs::path walked;
    // If "/var/cache" is missing from "/var/cache/x", only "/var" is tested, since deeper folders
    // would lie inside the new one.
    for (const fs::path& part : dir) {
        const fs::path parent = walked.empty() ? fs::path(".") : walked;
        walked /= part;
        if (::stat(walked.c_str(), &st) == 0) continue;
        if (errno != ENOENT) fail(walked, "create", errno);
        if (::access(parent.c_str(), W_OK | X_OK) != 0) fail(walked, "create", errno);
        return;
    }
}

std::optional<std::string> CertificateCache::read(std::string_view file) const {
    std::string error;
    return base::readWholeFile((dir_ / file).string(), error);
}

void CertificateCache::write(std::string_view file, std::string_view content) const {
    const fs::path target = dir_ / file;
    // Beside the target, so the rename stays within one file system and can replace it in a single
    // step.
    std::string temporary = target.string() + ".XXXXXX";
    base::UniqueFd written(::mkstemp(temporary.data()));  // 0600
    if (!written) fail(target, "write", errno);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(written.fd(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in. The value is saved before
            // the clean-up calls can change it.
            const int error = n < 0 ? errno : EIO;
            written.reset();
            ::unlink(temporary.c_str());
            fail(target, "write", error);
        }
        done += size_t(n);
    }
    // Synced before the rename, so the target's name is not given to content that has yet to reach
    // the disk.
    const bool synced = ::fsync(written.fd()) == 0;
    const int error = errno;
    written.reset();
    if (!synced || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail(target, "write", synced ? errno : error);
    }
}

}  // namespace acme
