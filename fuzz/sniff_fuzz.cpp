// Content sniffing of files of unknown type.

#include "check.hpp"
#include "statics/sniff.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr size_t kSniffLength = 512;

bool isBinaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

bool hasBinaryByte(std::string_view data) {
    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::string_view type = statics::sniffContentType(content);
    FUZZ_CHECK(!type.empty());
    // Only the first 512 bytes count.
    const std::string_view head = content.substr(0, kSniffLength);
    FUZZ_CHECK(statics::sniffContentType(head) == type);
    // The plain types say what the bytes are: binary only with a binary byte, and text
    // without one unless a byte order mark said so.
    if (type == "application/octet-stream") FUZZ_CHECK(hasBinaryByte(head));
    if (type == "text/plain; charset=utf-8") {
        FUZZ_CHECK(!hasBinaryByte(head) || head.starts_with("\xef\xbb\xbf"));
    }
    return 0;
}
