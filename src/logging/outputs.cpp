#include "logging/logger.hpp"
#include "logging/text_format.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace logging {

namespace {

// Writes whole lines to a file descriptor, one write(2) per line under the output's lock.
class DescriptorOutput final : public Output {
public:
    DescriptorOutput(int fd, bool owned, bool coloured)
        : fd_(fd), owned_(owned), coloured_(coloured) {}

    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    ~DescriptorOutput() override {
        if (owned_) ::close(fd_);
    }

    void write(Level, std::string_view coloured, std::string_view plain) override {
        std::string_view line = coloured_ ? coloured : plain;
        const std::lock_guard lock(mutex_);
        while (!line.empty()) {
            const ssize_t written = ::write(fd_, line.data(), line.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return;  // the line is lost; a logging call never fails its caller
            }
            // a short write (a signal, a full disk) leaves the rest for another call
            line.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    int fd_;
    bool owned_;
    bool coloured_;
    std::mutex mutex_;
};

std::unique_ptr<Output> makeFileOutput(std::string_view config, std::string& error) {
    constexpr std::string_view kExample = R"(, for example {"filename":"logs/app.log"})";
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(config, ec);
    if (ec) {
        error = "the file output's configuration is not valid JSON (" + ec.message() + ")";
        error += kExample;
        return nullptr;
    }
    const boost::json::object* object = parsed.if_object();
    const boost::json::value* filename = object ? object->if_contains("filename") : nullptr;
    if (filename == nullptr || !filename->is_string() || filename->get_string().empty()) {
        error = R"(the file output's configuration needs a "filename" text)";
        error += kExample;
        return nullptr;
    }
    const std::string path(filename->get_string());
    if (path.find('\0') != std::string::npos) {
        error = "the file output's filename contains a NUL character";
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the log file ";
        detail::appendQuoted(error, path);
        error += ": " + std::error_code(errno, std::generic_category()).message();
        return nullptr;
    }
    // a file is read with tools, not a terminal: no colour codes
    return std::make_unique<DescriptorOutput>(fd, true, false);
}

}  // namespace

std::unique_ptr<Output> makeConsoleOutput() {
    return std::make_unique<DescriptorOutput>(STDOUT_FILENO, false, true);
}

std::unique_ptr<Output> makeOutput(std::string_view kind,
                                   std::string_view config,
                                   std::string& error) {
    error.clear();
    if (kind == "console") return makeConsoleOutput();
    if (kind == "file") return makeFileOutput(config, error);
    error = "unknown log output kind ";
    detail::appendQuoted(error, kind);
    error += R"( (known: "console", "file"))";
    return nullptr;
}

}  // namespace logging
