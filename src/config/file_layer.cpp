#include "config/file_layer.hpp"

#include <boost/json/stream_parser.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace config {
namespace {

// The text after the last "." of the last path element, lower-cased; empty when there is none.
std::string extensionOf(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    std::string extension(path.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

// `text` in double quotes, with quotes, backslashes and control bytes escaped.
std::string quoted(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    ~ReadOnlyFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool isOpen() const { return fd_ >= 0; }

    // Bytes read into `buffer`, 0 at end of file, -1 on failure (errno set).
    ssize_t read(char* buffer, std::size_t size) const {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

private:
    int fd_;
};

std::string withSystemError(std::string_view action, const std::string& path) {
    return std::string(action) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::optional<Layer> fileLayer(std::string_view path, std::string& error) {
    const std::string format = extensionOf(path);
    if (format != "json") {
        error = "format " + quoted(format) + " is not registered";
        return std::nullopt;
    }

    const std::string file(path);
    const ReadOnlyFile input(file);
    if (!input.isOpen()) {
        error = withSystemError("open", file);
        return std::nullopt;
    }

    // Parser messages are generic ("syntax error"); no excerpt of the file goes into an error,
    // since the file may hold secrets.
    boost::json::stream_parser parser;
    boost::json::error_code ec;
    std::array<char, 4096> buffer;
    while (!parser.done()) {
        const ssize_t n = input.read(buffer.data(), buffer.size());
        if (n < 0) {
            error = withSystemError("read", file);
            return std::nullopt;
        }
        if (n == 0) {
            parser.finish(ec);
        } else {
            parser.write_some(buffer.data(), static_cast<std::size_t>(n), ec);
        }
        if (ec) {
            error = file + ": invalid JSON: " + ec.message();
            return std::nullopt;
        }
        if (n == 0 && !parser.done()) {
            error = file + ": incomplete JSON";
            return std::nullopt;
        }
    }

    boost::json::value value = parser.release();
    if (!value.is_object()) {
        error = file + ": the top-level JSON value is not an object";
        return std::nullopt;
    }
    return std::move(value.get_object());
}

}  // namespace config
