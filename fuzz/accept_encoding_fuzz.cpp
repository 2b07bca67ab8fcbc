// Accept-Encoding selection on header values a client controls.

#include "check.hpp"
#include "http/accept_encoding.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const http::Encoding chosen = http::selectEncoding(header);
    switch (chosen) {
        case http::Encoding::none:
            FUZZ_CHECK(http::encodingName(chosen).empty());
            break;
        case http::Encoding::gzip:
            // Chosen only when named, directly or by "*".
            FUZZ_CHECK(http::encodingName(chosen) == "gzip");
            FUZZ_CHECK(header.find("gzip") != std::string_view::npos ||
                       header.find('*') != std::string_view::npos);
            break;
        case http::Encoding::deflate:
            FUZZ_CHECK(http::encodingName(chosen) == "deflate");
            FUZZ_CHECK(header.find("deflate") != std::string_view::npos);
            break;
    }
    // Blank space around the list and an empty item after it change nothing.
    FUZZ_CHECK(http::selectEncoding(" " + std::string(header) + ",") == chosen);
    return 0;
}
