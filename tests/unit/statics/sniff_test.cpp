/*
 * Checks how a content type is guessed from the first bytes of a body, one table row per signature
 * or fallback. Content that matches no signature ends as plain text or, when it holds a byte that
 * text does not use, as application/octet-stream. The near misses matter as much as the hits,
 * since they show where a signature stops applying.
 */
#include "statics/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The content is a std::string so that it carries its own length and can hold NUL bytes.
struct SniffCase {
    std::string name, content, want;
};

class Sniff : public testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, Identifies) {
    EXPECT_EQ(statics::sniffContentType(GetParam().content), GetParam().want);
}

const std::string kHtml = "text/html; charset=utf-8";
// This is the result for recognised text and also for empty content, where there is no byte that
// speaks against text.
const std::string kText = "text/plain; charset=utf-8";
const std::string kBinary = "application/octet-stream";

// The s suffix keeps NUL bytes that a plain literal would end at. Some literals are split because
// a hex escape takes in following hex digits: "\x18" next to "ftyp" would absorb the f. For the
// same reason the A of AVI is written as \x41. An mp4 box states its size first: 0x18 is 24, just
// the bytes given, but 0x0204 is 516, more than the data holds, so that row is binary. "<pre>"
// begins like "<p" but lacks the blank or ">" after it. The last row's NUL is byte 513, past the
// 512 examined.
INSTANTIATE_TEST_SUITE_P(
    Table,
    Sniff,
    testing::Values(
        SniffCase{"doctype", "<!DOCTYPE html>\n<html></html>", kHtml},
        SniffCase{"html_after_whitespace_any_case", " \t\r\n<HtMl lang=en>", kHtml},
        SniffCase{"paragraph", "<p>hello</p>", kHtml},
        SniffCase{"comment", "<!-- c -->", kHtml},
        SniffCase{"tag_needs_terminator", "<pre>text</pre>", kText},
        SniffCase{"tag_at_end_without_terminator", "<html", kText},
        SniffCase{"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
        SniffCase{"pdf", "%PDF-1.7\n", "application/pdf"},
        SniffCase{"pdf_not_after_whitespace", " %PDF-1.7", kText},
        SniffCase{"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        SniffCase{"utf16be_bom", "\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
        SniffCase{"utf16le_bom", "\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
        SniffCase{"utf8_bom", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
        SniffCase{"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
        SniffCase{"gif87", "GIF87a\x01\x00"s, "image/gif"},
        SniffCase{"gif89", "GIF89a\x01\x00"s, "image/gif"},
        SniffCase{"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
        SniffCase{"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
        SniffCase{"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
        SniffCase{"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        SniffCase{"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        SniffCase{"avi", "RIFF\x24\x00\x00\x00\x41VI LIST"s, "video/avi"},
        SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
        SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        SniffCase{"mp3_id3", "ID3\x03\x00"s, "audio/mpeg"},
        SniffCase{"mp4_major_brand",
                  "\x00\x00\x00\x18"
                  "ftypmp42\x00\x00\x00\x00isommp42"s,
                  "video/mp4"},
        SniffCase{"mp4_compatible_brand",
                  "\x00\x00\x00\x18"
                  "ftypisom\x00\x00\x02\x00iso2mp41"s,
                  "video/mp4"},
        SniffCase{"mp4_box_longer_than_data",
                  "\x00\x00\x02\x04"
                  "ftypmp42\x00\x00\x00\x00"s,
                  kBinary},
        SniffCase{
            "webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
        SniffCase{
            "matroska_is_not_webm", "\x1a\x45\xdf\xa3\x9f\x42\x82\x88matroska\x42\x87"s, kBinary},
        SniffCase{"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"ttf", "\x00\x01\x00\x00\x00\x0e"s, "font/ttf"},
        SniffCase{"otf", "OTTO\x00\x0e"s, "font/otf"},
        SniffCase{"gzip", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"rar", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
        SniffCase{"plain_text", "hello, world\n", kText},
        SniffCase{"utf8_text", "gr\xc3\xbc\xc3\x9f dich\r\n\x1b[0m", kText},
        SniffCase{"empty", "", kText},
        SniffCase{"binary_byte", "abc\x01", kBinary},
        SniffCase{"nul_byte", "abc\x00"s, kBinary},
        SniffCase{"binary_after_512_bytes_unseen", std::string(512, 'a') + "\x00"s, kText}),
    [](const auto& info) { return info.param.name; });

}  // namespace
