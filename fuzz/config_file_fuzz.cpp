// The JSON configuration file layer. The file is read in blocks; leading blank space chosen
// by the first byte moves the fuzzed text across the block boundaries.

#include "check.hpp"
#include "config/file_layer.hpp"
#include "temp_directory.hpp"

#include <boost/json/stream_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

const TempDirectory& directory() {
    static const TempDirectory dir;
    return dir;
}

// The first JSON value of the whole text, parsed in one piece.
std::optional<boost::json::value> firstValue(std::string_view text) {
    boost::json::stream_parser parser;
    boost::json::error_code ec;
    parser.write_some(text.data(), text.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec || !parser.done()) return std::nullopt;
    return parser.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t padding = size_t(data[0]) * 32;  // up to 8160 bytes: two block boundaries
    std::string content(padding, ' ');
    content.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string file = directory().write("app.JSON", content);

    std::string error;
    const std::optional<config::Layer> layer = config::fileLayer(file, error);
    const std::optional<boost::json::value> expected = firstValue(content);
    if (!layer) {
        FUZZ_CHECK(!error.empty());
        // Errors name the file and never quote what is in it.
        FUZZ_CHECK(error.starts_with(file + ": ") || error.starts_with("read " + file));
        FUZZ_CHECK(!expected || !expected->is_object());
        return 0;
    }
    FUZZ_CHECK(expected && expected->is_object());
    FUZZ_CHECK(*layer == expected->get_object());
    return 0;
}
