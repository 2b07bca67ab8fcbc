/*
 * Turns whole buffers into gzip or zlib streams and unpacks gzip again, using libdeflate. Both
 * directions work in one output buffer: compress sizes it by the library's upper bound and trims
 * it, while gunzip guesses a size and retries with more room. The library objects live per thread,
 * so calls share no state and need no lock.
 */
#include "web/compress.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace web {

namespace {

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Compressors are costly to allocate; keep one per thread and level.
libdeflate_compressor* compressorFor(int level) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> byLevel[10];
    // The array has one slot for each level from 0 to 9, so the level must be clamped before this
    // lookup.
    auto& slot = byLevel[level];
    if (!slot) slot.reset(libdeflate_alloc_compressor(level));
    return slot.get();
}

}  // namespace

std::string compress(std::string_view data, Encoding encoding, int level) {
    if (encoding == Encoding::none) return std::string(data);
    level = std::clamp(level, 0, 9);
    libdeflate_compressor* c = compressorFor(level);
    const bool gzip = encoding == Encoding::gzip;
    size_t bound = gzip ? libdeflate_gzip_compress_bound(c, data.size())
                        : libdeflate_zlib_compress_bound(c, data.size());
    std::string out(bound, '\0');
    size_t n = gzip ? libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), bound)
                    : libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), bound);
    out.resize(n);
    return out;
}

std::optional<std::string> gunzip(std::string_view data, size_t maxSize, bool& tooLarge) {
    tooLarge = false;
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    // The trailer's ISIZE gives the size modulo 2^32; start there, grow while short of room.
    size_t guess = 4096;
    // Ten header bytes and eight trailer bytes are the least a gzip stream holds; shorter input
    // keeps the 4096 guess.
    if (data.size() >= 18) {
        const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
        guess = std::max<size_t>(guess, size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 |
                                            size_t(t[3]) << 24);
    }
    size_t room = std::min(guess, maxSize);
    std::string out;
    for (;;) {
        out.resize(room);
        size_t inUsed = 0;
        size_t outUsed = 0;
        libdeflate_result r = libdeflate_gzip_decompress_ex(
            d.get(), data.data(), data.size(), out.data(), room, &inUsed, &outUsed);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(outUsed);
            return out;
        }
        // Only a lack of room is worth another try; damaged input fails at once with tooLarge
        // still false.
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return std::nullopt;
        if (room >= maxSize) {
            tooLarge = true;
            return std::nullopt;
        }
        // With maxSize 10000 and a trailer claiming 100, the rooms tried are 4096, 8192 and 10000.
        room = std::min(maxSize, room * 2);
    }
}

}  // namespace web
