// Bounded gzip decompression of request bodies a client sends with Content-Encoding: gzip.
// The first byte chooses between a fuzzed stream (even) and a round trip of fuzzed data (odd)
// and the compression level; the next two give the output limit (little-endian).

#include "check.hpp"
#include "http/compress.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const bool roundTrip = (data[0] & 1) != 0;
    const int level = (data[0] >> 1) % 10;
    const size_t maxSize = size_t(data[1]) | size_t(data[2]) << 8;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

    bool tooLarge = false;
    if (!roundTrip) {
        const auto inflated = http::gunzip(bytes, maxSize, tooLarge);
        FUZZ_CHECK(!inflated || inflated->size() <= maxSize);
        FUZZ_CHECK(!(inflated && tooLarge));
        return 0;
    }
    const std::string gzipped = http::compress(bytes, http::Encoding::gzip, level);
    const auto inflated = http::gunzip(gzipped, bytes.size(), tooLarge);
    FUZZ_CHECK(inflated && *inflated == bytes && !tooLarge);
    if (!bytes.empty()) {
        FUZZ_CHECK(!http::gunzip(gzipped, bytes.size() - 1, tooLarge) && tooLarge);
    }
    return 0;
}
