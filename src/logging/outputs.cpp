#include "base/unique_fd.hpp"
#include "logging/dropped_lines.hpp"
#include "logging/file_output.hpp"
#include "logging/logger.hpp"
#include "logging/standard_output.hpp"
#include "logging/text_format.hpp"
#include "logging/whole_lines.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace logging {

namespace {

// Appends to the file, creating it when missing; the descriptor, or -1 with errno set.
int openLogFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Writes whole lines to a file it owns, one write(2) per line under the output's lock; a line
// the disk has no room for is dropped whole and counted. A file is read with tools, not a
// terminal: no colour codes.
class FileOutput final : public Output {
public:
    // `path` absolute, so that a reopen finds the same file whatever the working directory.
    FileOutput(base::UniqueFd fd, std::string path, DroppedLines& dropped)
        : fd_(std::move(fd)), path_(std::move(path)), dropped_(dropped) {}

    void write(Level, std::string_view, std::string_view line) override {
        const std::lock_guard lock(mutex_);
        // A lost line never fails its caller.
        if (const int error = writer_.write(fd_.fd(), line); error != 0) dropped_.drop(error);
    }

    std::string reopen() override {
        base::UniqueFd fresh(openLogFile(path_));
        if (!fresh) return logFileOpenError(path_, errno);
        const std::lock_guard lock(mutex_);
        std::swap(fd_, fresh);
        return {};  // the old file closes as `fresh` goes
    }

private:
    base::UniqueFd fd_;  // guarded by mutex_, as is the writer
    WholeLineWriter writer_{Room::always};
    const std::string path_;
    DroppedLines& dropped_;
    std::mutex mutex_;
};

// Standard output, shared with the other loggers and the actions' echo lines.
class ConsoleOutput final : public Output {
public:
    void write(Level, std::string_view coloured, std::string_view) override {
        writeStandardOutput(coloured);
    }
};

std::unique_ptr<Output> makeFileOutput(std::string_view config, std::string& error) {
    const std::optional<std::string> found = fileOutputPath(config, error);
    if (!found) return nullptr;
    const std::string& path = *found;
    base::UniqueFd fd(openLogFile(path));
    if (!fd) {
        error = logFileOpenError(path, errno);
        return nullptr;
    }
    std::error_code failed;
    const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
    return std::make_unique<FileOutput>(
        std::move(fd), failed ? path : absolute.string(), DroppedLines::of("file:" + path));
}

}  // namespace

std::string outputFailureLine(std::string_view kind,
                              std::string_view config,
                              std::string_view error) {
    std::string line;
    appendMessage(line, "%s with the config %q got err:%s", {kind, config, error});
    return line;
}

std::unique_ptr<Output> makeConsoleOutput() {
    DroppedLines::of(kConsoleOutputName);  // counted from the start, dropped lines or not
    return std::make_unique<ConsoleOutput>();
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
