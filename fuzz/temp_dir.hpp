#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fuzz {

// A private directory for the files a target reads, removed when the run ends.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }

    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Replaces the file's content; a failed write stops the run.
    void write(const std::filesystem::path& file, std::string_view content) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        while (!content.empty()) {
            const ssize_t n = ::write(fd, content.data(), content.size());
            if (n <= 0) std::abort();
            content.remove_prefix(size_t(n));
        }
        ::close(fd);
    }

private:
    std::filesystem::path path_;
};

}  // namespace fuzz
