#include "config/file_layer.hpp"

#include "base/ascii.hpp"
#include "base/files.hpp"

#include <boost/json/stream_parser.hpp>

namespace config {
namespace {

// The text after the last "." of the last path element, lower-cased; empty when there is none.
std::string extensionOf(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return {};
    }
    return base::lowerCase(path.substr(dot + 1));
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

}  // namespace

std::optional<Layer> fileLayer(std::string_view path, std::string& error) {
    const std::string format = extensionOf(path);
    if (format != "json") {
        error = "format " + quoted(format) + " is not registered";
        return std::nullopt;
    }

    const std::string file(path);
    const std::optional<std::string> content = base::readWholeFile(file, error);
    if (!content) return std::nullopt;

    // Parser messages are generic ("syntax error"); no excerpt of the file goes into an error,
    // since the file may hold secrets.
    boost::json::stream_parser parser;
    boost::json::error_code ec;
    parser.write_some(content->data(), content->size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) {
        error = file + ": invalid JSON: " + ec.message();
        return std::nullopt;
    }

    boost::json::value value = parser.release();
    if (!value.is_object()) {
        error = file + ": the top-level JSON value is not an object";
        return std::nullopt;
    }
    return std::move(value.get_object());
}

}  // namespace config
