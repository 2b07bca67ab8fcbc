/*
 * Takes the log file's path out of a JSON configuration and words the errors for a configuration
 * without a usable path and for a file that cannot be opened.
 */
#include "logging/file_output.hpp"

#include "logging/text_format.hpp"

#include <boost/json.hpp>

#include <system_error>

namespace logging {

std::optional<std::string> fileOutputPath(std::string_view config, std::string& error) {
    constexpr std::string_view kExample = R"(, for example {"filename":"logs/app.log"})";
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(config, ec);
    if (ec) {
        error = "the file output's configuration is not valid JSON (" + ec.message() + ")";
        error += kExample;
        return std::nullopt;
    }
    const boost::json::object* object = parsed.if_object();
    // JSON that is not an object, such as [1], leaves both pointers null and so gets the same
    // error as a missing key.
    const boost::json::value* filename = object ? object->if_contains("filename") : nullptr;
    if (filename == nullptr || !filename->is_string() || filename->get_string().empty()) {
        error = R"(the file output's configuration needs a "filename" text)";
        error += kExample;
        return std::nullopt;
    }
    std::string path(filename->get_string());
    if (path.find('\0') != std::string::npos) {
        error = "the file output's filename contains a NUL character";
        return std::nullopt;
    }
    return path;
}

std::string logFileOpenError(std::string_view path, int code) {
    std::string error = "cannot open the log file ";
    detail::appendQuoted(error, path);
    error += ": " + std::error_code(code, std::generic_category()).message();
    return error;
}

}  // namespace logging
