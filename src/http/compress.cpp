#include "http/compress.hpp"

#include <algorithm>
#include <libdeflate.h>
#include <memory>
#include <new>

namespace http {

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
    auto& slot = byLevel[level];
    if (!slot) slot.reset(libdeflate_alloc_compressor(level));
    if (!slot) throw std::bad_alloc();
    return slot.get();
}

libdeflate_decompressor* decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
        libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    return d.get();
}

// DEFLATE cannot expand data by more than about 1032 to 1, so no honest stream needs more room.
constexpr size_t kMaxInflateRatio = 1032;

// The first output room to try: the trailer's ISIZE (the size modulo 2^32 of the last member),
// but never more than the input could inflate to, so a forged trailer cannot reserve memory.
size_t firstRoom(std::string_view data) {
    size_t guess = 4096;
    if (data.size() >= 18) {
        const auto* t = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
        size_t isize = size_t(t[0]) | size_t(t[1]) << 8 | size_t(t[2]) << 16 | size_t(t[3]) << 24;
        guess = std::max(guess, std::min(isize, data.size() * kMaxInflateRatio));
    }
    return guess;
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
    libdeflate_decompressor* d = decompressor();
    const size_t guess = firstRoom(data);
    std::string out;
    size_t used = 0;  // bytes of out that hold output
    size_t pos = 0;   // where the next member starts
    // A gzip stream is a series of members, each inflated after the ones before it; bytes
    // after a member that do not form another one make the stream malformed.
    do {
        std::string_view member = data.substr(pos);
        size_t room = std::min(guess, maxSize - used);
        for (;;) {
            out.resize(used + room);
            size_t inUsed = 0;
            size_t outUsed = 0;
            libdeflate_result r = libdeflate_gzip_decompress_ex(
                d, member.data(), member.size(), out.data() + used, room, &inUsed, &outUsed);
            if (r == LIBDEFLATE_SUCCESS) {
                used += outUsed;
                pos += inUsed;
                break;
            }
            if (r != LIBDEFLATE_INSUFFICIENT_SPACE) return std::nullopt;
            if (used + room >= maxSize) {
                tooLarge = true;
                return std::nullopt;
            }
            room = std::min(maxSize - used, std::max<size_t>(room * 2, 4096));
        }
    } while (pos < data.size());
    out.resize(used);
    return out;
}

}  // namespace http
