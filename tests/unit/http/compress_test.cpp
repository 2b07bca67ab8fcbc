/*
 * Checks compress and gunzip against each other and against libdeflate's own readers. Each round
 * trip compresses an input, inflates it with the independent reader and looks at the first bytes
 * of the format. The gunzip tests then cover joined members, the output limit and damaged streams,
 * where the tooLarge flag tells a limit from a fault.
 */
#include "http/compress.hpp"

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <memory>
#include <ostream>
#include <string>

namespace {

using http::Encoding;

// Frees the decompressor when the scope ends, on whichever path inflate returns.
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();

    ~Decompressor() { libdeflate_free_decompressor(d); }
};

// Inflates a whole stream of known size with libdeflate's own reader of that format.
std::string inflate(const std::string& stream, Encoding encoding, size_t size) {
    Decompressor dec;
    std::string out(size, '\0');
    size_t n = 0;
    // The buffer has exactly the expected size, so a longer output is reported as an error.
    // Passing &n allows a shorter one, which the caller's comparison then catches.
    libdeflate_result r =
        encoding == Encoding::gzip
            ? libdeflate_gzip_decompress(dec.d, stream.data(), stream.size(), out.data(), size, &n)
            : libdeflate_zlib_decompress(dec.d, stream.data(), stream.size(), out.data(), size, &n);
    EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
    out.resize(n);
    return out;
}

std::string sample() {
    std::string s;
    // Gives 33,458 bytes, slightly more than the 32 KiB window, and repeats every 37 lines so that
    // it compresses well.
    for (int i = 0; i < 2000; ++i) s += "{\"version\":\"" + std::to_string(i % 37) + "\"}\n";
    return s;
}

struct RoundTripCase {
    std::string name;
    Encoding encoding;
    int level;
    std::string input;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CompressRoundTrip, InflatesToTheInput) {
    const auto& c = GetParam();
    std::string stream = http::compress(c.input, c.encoding, c.level);
    EXPECT_EQ(inflate(stream, c.encoding, c.input.size()), c.input);
    if (c.encoding == Encoding::gzip) {
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(stream.substr(0, 2), "\x1f\x8b");
        // Starts as true so that the check below proves gunzip clears it.
        bool tooLarge = true;
        EXPECT_EQ(http::gunzip(stream, c.input.size(), tooLarge), c.input);
        EXPECT_FALSE(tooLarge);
    } else {
        // A zlib header: deflate with a 32 KiB window, and a check value making it a
        // multiple of 31.
        ASSERT_GE(stream.size(), 2u);
        auto cmf = static_cast<unsigned char>(stream[0]);
        auto flg = static_cast<unsigned char>(stream[1]);
        EXPECT_EQ(cmf, 0x78);
        // With 0x78 first, 0x01 is a valid second byte: 30720 + 1 = 30721 = 31 * 991.
        EXPECT_EQ((cmf * 256 + flg) % 31, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    CompressRoundTrip,
    testing::Values(RoundTripCase{"gzip_level_1", Encoding::gzip, 1, sample()},
                    RoundTripCase{"gzip_level_0_stored", Encoding::gzip, 0, sample()},
                    RoundTripCase{"gzip_level_9", Encoding::gzip, 9, sample()},
                    RoundTripCase{"gzip_empty", Encoding::gzip, 1, ""},
                    RoundTripCase{"zlib_level_1", Encoding::deflate, 1, sample()},
                    RoundTripCase{"zlib_level_9", Encoding::deflate, 9, sample()},
                    RoundTripCase{"zlib_short", Encoding::deflate, 1, "{\n  \"version\": \"1\"\n}"},
                    RoundTripCase{"level_out_of_range_clamped", Encoding::gzip, 42, sample()}),
    [](const auto& info) { return info.param.name; });

TEST(Compress, NoneReturnsTheInput) {
    EXPECT_EQ(http::compress("abc", Encoding::none, 1), "abc");
}

// A gzip stream may hold several members in a row; the output is their contents joined, here
// 33,458 + 19 bytes.
TEST(Gunzip, ConcatenatedMembersAreAllInflated) {
    std::string first = sample();
    std::string second = "and a second member";
    std::string stream =
        http::compress(first, Encoding::gzip, 1) + http::compress(second, Encoding::gzip, 6);
    bool tooLarge = true;
    EXPECT_EQ(http::gunzip(stream, 1 << 20, tooLarge), first + second);
    EXPECT_FALSE(tooLarge);
}

TEST(Gunzip, StopsAtTheLimit) {
    std::string input(100000, 'a');
    std::string stream = http::compress(input, Encoding::gzip, 1);
    bool tooLarge = false;
    EXPECT_EQ(http::gunzip(stream, input.size(), tooLarge), input);
    // 100,000 bytes pass a limit of 100,000 and fail one of 99,999. Below, each member alone would
    // fit in 100,010 bytes, but the two together need 200,000.
    EXPECT_EQ(http::gunzip(stream, input.size() - 1, tooLarge), std::nullopt);
    EXPECT_TRUE(tooLarge);
    // The limit counts all members together.
    EXPECT_EQ(http::gunzip(stream + stream, input.size() + 10, tooLarge), std::nullopt);
    EXPECT_TRUE(tooLarge);
}

TEST(Gunzip, RejectsMalformedStreams) {
    std::string stream = http::compress(sample(), Encoding::gzip, 1);
    std::string flipped = stream;
    // XOR with a nonzero value is sure to change the byte.
    flipped[flipped.size() / 2] ^= 0x55;
    for (const std::string& bad : {std::string(),
                                   std::string("not gzip at all"),
                                   stream.substr(0, stream.size() - 3),
                                   flipped,
                                   stream + "trailing bytes",
                                   http::compress(sample(), Encoding::deflate, 1)}) {
        // Damage must not be reported as a limit, so the flag starts as true and has to be
        // cleared.
        bool tooLarge = true;
        EXPECT_EQ(http::gunzip(bad, 1 << 20, tooLarge), std::nullopt);
        EXPECT_FALSE(tooLarge);
    }
}

}  // namespace
