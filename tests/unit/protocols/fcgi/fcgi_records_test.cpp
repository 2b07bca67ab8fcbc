/*
 * Checks the FastCGI wire format in both directions. Records and name-value pairs written out as
 * raw bytes go through the readers, and what the append functions write is read back by the same
 * readers. Reading a record has three outcomes: a whole record with its size, size 0 while bytes
 * are still lacking, or a bad version. The pair reader instead hands out pairs until it stops, and
 * malformed() then tells a clean end from a broken stream.
 */
#include "protocols/fcgi/fcgi_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fcgi::FcgiType;

// A record header written out byte by byte, as a web server sends it.
std::string header(uint8_t version, uint8_t type, uint16_t id, uint16_t length, uint8_t padding) {
    // Two-byte fields go high byte first: an id of 0x1234 becomes 0x12, 0x34. The braces make a
    // string of exactly eight chars, so zero bytes stay in it; the last one is the reserved byte.
    return {char(version),
            char(type),
            char(id >> 8),
            char(id & 0xff),
            char(length >> 8),
            char(length & 0xff),
            char(padding),
            '\0'};
}

struct RecordCase {
    std::string name;
    std::string bytes;
    // Otherwise header, content and padding together, which is how far a caller moves on to the
    // next record.
    size_t size;  // 0: not all there yet
    bool badVersion;
    uint8_t type;
    uint16_t id;
    std::string content;
};

class ReadRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecord, FindsTheFirstRecord) {
    const RecordCase& c = GetParam();
    const fcgi::FcgiRecordRead read = fcgi::readFcgiRecord(c.bytes);
    EXPECT_EQ(read.badVersion, c.badVersion);
    EXPECT_EQ(read.size, c.size);
    // Without a whole record there are no fields to compare; the table fills them with zeros.
    if (c.size == 0) return;
    EXPECT_EQ(read.record.type, c.type);
    EXPECT_EQ(read.record.requestId, c.id);
    EXPECT_EQ(read.record.content, c.content);
}

// 300 is 0x012c, so both length bytes are in use; with the 8-byte header the record takes 308
// bytes.
const std::string kLong(300, 'x');

// In padding_skipped the size is 8 + 3 + 5 = 16 and the "next" behind it is not touched. A wrong
// version shows from the first byte, before the header is complete, so the "G" of an HTTP request
// is enough to reject it. An unknown type is no error at this level; the caller gets to see it.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ReadRecord,
    testing::Values(
        RecordCase{"empty", "", 0, false, 0, 0, ""},
        RecordCase{"part_header", header(1, 5, 1, 0, 0).substr(0, 7), 0, false, 0, 0, ""},
        RecordCase{"empty_content", header(1, 5, 1, 0, 0), 8, false, 5, 1, ""},
        RecordCase{"content", header(1, 4, 2, 3, 0) + "abc", 11, false, 4, 2, "abc"},
        RecordCase{"content_cut", header(1, 4, 2, 3, 0) + "ab", 0, false, 0, 0, ""},
        RecordCase{"padding_skipped",
                   header(1, 6, 7, 3, 5) + "abc" + std::string(5, '\0') + "next",
                   16,
                   false,
                   6,
                   7,
                   "abc"},
        RecordCase{"padding_cut", header(1, 6, 7, 3, 5) + "abc\0\0", 0, false, 0, 0, ""},
        RecordCase{
            "two_byte_fields", header(1, 5, 0x1234, 300, 0) + kLong, 308, false, 5, 0x1234, kLong},
        RecordCase{"unknown_type_still_read", header(1, 200, 1, 0, 0), 8, false, 200, 1, ""},
        RecordCase{"version_0", header(0, 1, 1, 0, 0), 0, true, 0, 0, ""},
        RecordCase{"version_2_from_first_byte", std::string(1, '\x02'), 0, true, 0, 0, ""},
        RecordCase{"http_request", "GET / HTTP/1.1\r\n", 0, true, 0, 0, ""}),
    [](const auto& info) { return info.param.name; });

// The role is two bytes, high byte first: \1\3 reads as 0x103. The flags byte \376 is 0xfe, with
// each bit set but the lowest. The explicit lengths keep the zero bytes, which would otherwise end
// the strings early. A body of seven or nine bytes is refused.
TEST(FcgiBeginRequest, TakesExactlyEightBytes) {
    fcgi::FcgiBeginRequest begun;
    ASSERT_TRUE(fcgi::parseFcgiBeginRequest(std::string("\0\1\1\0\0\0\0\0", 8), begun));
    EXPECT_EQ(begun.role, fcgi::kFcgiResponder);
    EXPECT_TRUE(begun.keepConnection);
    ASSERT_TRUE(fcgi::parseFcgiBeginRequest(std::string("\1\3\376\0\0\0\0\0", 8), begun));
    EXPECT_EQ(begun.role, 0x103);
    EXPECT_FALSE(begun.keepConnection);  // only the lowest bit keeps it
    EXPECT_FALSE(fcgi::parseFcgiBeginRequest(std::string("\0\1\1\0\0\0\0", 7), begun));
    EXPECT_FALSE(fcgi::parseFcgiBeginRequest(std::string(9, '\0'), begun));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct PairsCase {
    std::string name;
    std::string stream;
    Pairs pairs;  // read before the end, or before the stream stopped parsing
    bool malformed;
};

class ReadPairs : public testing::TestWithParam<PairsCase> {};

// Pairs read before a fault still count, so both the pairs and the malformed flag are compared.
// The flag is asked for once next() has returned false.
TEST_P(ReadPairs, ReadsEachPairOrSaysWhereItStops) {
    fcgi::FcgiPairReader reader(GetParam().stream);
    Pairs read;
    std::string_view name;
    std::string_view value;
    while (reader.next(name, value)) read.emplace_back(name, value);
    EXPECT_EQ(read, GetParam().pairs);
    EXPECT_EQ(reader.malformed(), GetParam().malformed);
}

// 200 is more than the 127 that a one-byte length can hold, so this name needs the four-byte form,
// 80 00 00 c8.
const std::string kName200(200, 'n');

// Both lengths come first, then the name, then the value. A set top bit marks a four-byte length
// and is not part of the number: ff ff ff ff means 2147483647, far more than the one byte that
// follows. In value_past_the_end the second pair announces a value of 5 bytes with one left, so
// only the first pair is handed out.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ReadPairs,
    testing::Values(PairsCase{"empty", "", {}, false},
                    PairsCase{"one", std::string("\4\3ABCDxyz"), {{"ABCD", "xyz"}}, false},
                    PairsCase{"empty_value", std::string("\3\0ABC", 5), {{"ABC", ""}}, false},
                    PairsCase{"two", std::string("\1\1ab\1\1cd"), {{"a", "b"}, {"c", "d"}}, false},
                    PairsCase{"four_byte_name_length",
                              std::string("\x80\0\0\xc8\1", 5) + kName200 + "v",
                              {{kName200, "v"}},
                              false},
                    PairsCase{"four_byte_value_length",
                              std::string("\1\x80\0\0\xc8", 5) + "n" + kName200,
                              {{"n", kName200}},
                              false},
                    PairsCase{
                        "value_past_the_end", std::string("\1\1ab\1\5cd"), {{"a", "b"}}, true},
                    PairsCase{"name_length_alone", std::string("\1"), {}, true},
                    PairsCase{"four_byte_length_cut", std::string("\x80\0\0", 3), {}, true},
                    PairsCase{"huge_length", std::string("\xff\xff\xff\xff\1", 5) + "a", {}, true}),
    [](const auto& info) { return info.param.name; });

// 70000 is past what 16 bits hold, so the value needs the four-byte length in earnest. The pair
// with an empty name and an empty value must come back as a pair and not be taken for the end.
TEST(FcgiPairs, WrittenPairsReadBack) {
    const std::string longValue(70000, 'v');
    std::string stream;
    fcgi::appendFcgiPair(stream, "SHORT", "x");
    fcgi::appendFcgiPair(stream, kName200, longValue);
    fcgi::appendFcgiPair(stream, "", "");
    fcgi::FcgiPairReader reader(stream);
    Pairs read;
    std::string_view name;
    std::string_view value;
    while (reader.next(name, value)) read.emplace_back(name, value);
    EXPECT_FALSE(reader.malformed());
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // several macro arguments.
    EXPECT_EQ(read, (Pairs{{"SHORT", "x"}, {kName200, longValue}, {"", ""}}));
}

// "hello" takes 8 + 5 bytes and 3 of padding, 16 in total. The other two records have 8-byte
// bodies and need no padding, so each record starts at a multiple of 16 here.
TEST(FcgiRecords, WrittenRecordsArePaddedToEightAndReadBack) {
    std::string out;
    fcgi::appendFcgiRecord(out, FcgiType::stdOut, 513, "hello");
    fcgi::appendFcgiEndRequest(out, 513, 0x01020304, fcgi::FcgiProtocolStatus::overloaded);
    fcgi::appendFcgiUnknownType(out, 42);
    EXPECT_EQ(out.size(), 16u + 16u + 16u);

    fcgi::FcgiRecordRead read = fcgi::readFcgiRecord(out);
    ASSERT_EQ(read.size, 16u);
    EXPECT_EQ(read.record.type, uint8_t(FcgiType::stdOut));
    EXPECT_EQ(read.record.requestId, 513);
    EXPECT_EQ(read.record.content, "hello");

    read = fcgi::readFcgiRecord(std::string_view(out).substr(16));
    ASSERT_EQ(read.size, 16u);
    EXPECT_EQ(read.record.type, uint8_t(FcgiType::endRequest));
    // The application status comes first, high byte first, then the protocol status (2 for
    // overloaded) and three reserved zeros.
    EXPECT_EQ(read.record.content, std::string("\1\2\3\4\2\0\0\0", 8));

    read = fcgi::readFcgiRecord(std::string_view(out).substr(32));
    ASSERT_EQ(read.size, 16u);
    EXPECT_EQ(read.record.type, uint8_t(FcgiType::unknownType));
    EXPECT_EQ(read.record.requestId, fcgi::kFcgiManagementId);
    // 0x2a is 42, the type that was not understood. The record goes out under the management id
    // because it belongs to no request.
    EXPECT_EQ(read.record.content, std::string("\x2a\0\0\0\0\0\0\0", 8));
}

}  // namespace
