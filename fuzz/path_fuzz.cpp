// Request path handling: percent-decoding of the path of a request target and lexical
// cleaning, as the HTTP server and the route lookup apply them.

#include "check.hpp"
#include "http/path.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every "%" starts an escape of two hex digits, the only way decoding may fail.
bool escapesValid(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
            return false;
        }
        i += 2;
    }
    return true;
}

std::string percentEncodeAll(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xf]);
    }
    return out;
}

// Each segment of a cleaned path: none empty, none ".", and ".." only leading a relative path.
void checkSegments(std::string_view cleaned) {
    const bool rooted = cleaned.front() == '/';
    if (cleaned == "/" || cleaned == ".") return;
    std::string_view rest = rooted ? cleaned.substr(1) : cleaned;
    bool leading = true;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        FUZZ_CHECK(!segment.empty());
        FUZZ_CHECK(segment != ".");
        if (segment == "..") {
            FUZZ_CHECK(!rooted && leading);
        } else {
            leading = false;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

void checkClean(std::string_view path) {
    const std::string cleaned = http::cleanPath(path);
    FUZZ_CHECK(!cleaned.empty());
    FUZZ_CHECK((cleaned.front() == '/') == (!path.empty() && path.front() == '/'));
    FUZZ_CHECK(cleaned == "/" || cleaned.back() != '/');
    FUZZ_CHECK(cleaned.size() <= path.size() || cleaned == ".");
    checkSegments(cleaned);
    FUZZ_CHECK(http::cleanPath(cleaned) == cleaned);

    const std::string rooted = http::cleanRootedPath(path);
    FUZZ_CHECK(rooted.front() == '/');
    FUZZ_CHECK(rooted == http::cleanPath("/" + std::string(path)));
    FUZZ_CHECK(http::cleanRootedPath(rooted) == rooted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkClean(input);

    const auto decoded = http::percentDecodePath(input);
    FUZZ_CHECK(decoded.has_value() == escapesValid(input));
    if (!decoded) return 0;
    if (input.find('%') == std::string_view::npos) FUZZ_CHECK(*decoded == input);
    FUZZ_CHECK(http::percentDecodePath(percentEncodeAll(*decoded)) == *decoded);
    checkClean(*decoded);
    return 0;
}
