/*
 * Guesses a media type from the leading bytes of some content by trying rules in a fixed order,
 * where the first match wins. HTML tags come first, then tables of byte signatures with the
 * structural mp4 and webm checks between them, and last a scan for control bytes that tells binary
 * from text. The tables share one matcher, which handles masks and leading whitespace. Results are
 * views of string literals, so they stay valid after the content is gone.
 */
#include "statics/sniff.hpp"

#include <array>
#include <cstdint>

namespace statics {

namespace {

// Leading whitespace counts towards the limit: a tag that follows 512 spaces is not seen, and the
// content is taken for plain text.
constexpr size_t kSniffLength = 512;

bool isWhitespace(uint8_t b) {
    return b == 0x09 || b == 0x0a || b == 0x0c || b == 0x0d || b == 0x20;
}

// A space or ">". It keeps "<B" from matching the start of a longer name such as "<base".
bool isTagTerminator(uint8_t b) {
    return b == 0x20 || b == 0x3e;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape (0x1b). Bytes
// from 0x80 up do not count, so UTF-8 text stays text.
bool isBinaryByte(uint8_t b) {
    return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

// char may be signed, and a byte such as 0x89 would then compare as negative. There is no bounds
// check; callers make sure that i is inside the data.
uint8_t at(std::string_view data, size_t i) {
    return uint8_t(data[i]);
}

// A byte pattern with its mask: data byte & mask must equal the pattern byte. An empty mask
// means all bits count.
struct Signature {
    // A pattern holding a NUL byte needs the sv suffix, because construction from a plain literal
    // stops at the first NUL.
    std::string_view pattern;
    // Either empty or as long as the pattern, since matchAt indexes both with the same position. A
    // pattern byte must be zero wherever its mask is, or it can never match; so letters under 0xdf
    // are written in upper case: "h" (0x68) & 0xdf gives "H" (0x48).
    std::string_view mask;
    bool skipWhitespace;
    std::string_view type;
};

// The offset just past the pattern, or 0 when it does not match.
size_t matchAt(std::string_view data, const Signature& sig) {
    if (data.size() < sig.pattern.size()) return 0;
    size_t s = 0;
    if (sig.skipWhitespace) {
        while (s < data.size() && isWhitespace(at(data, s))) ++s;
    }
    // Checked again because skipped whitespace has used up part of the data; the loop below reads
    // without further checks.
    if (data.size() - s < sig.pattern.size()) return 0;
    for (size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
        uint8_t mask = sig.mask.empty() ? 0xff : uint8_t(sig.mask[p]);
        if ((at(data, s) & mask) != uint8_t(sig.pattern[p])) return 0;
    }
    // Never 0 on a match, as no pattern in the tables is empty. For "  <html>" and the pattern
    // "<HTML" it is 7, the offset of ">".
    return s;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// HTML tags, matched without regard to letter case (mask 0xDF on letters) and followed by a
// tag-terminating byte.
constexpr std::array kHtmlSignatures{
    Signature{
        "<!DOCTYPE HTML", "\xff\xff\xdf\xdf\xdf\xdf\xdf\xdf\xdf\xff\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<HTML", "\xff\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<HEAD", "\xff\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<SCRIPT", "\xff\xdf\xdf\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<IFRAME", "\xff\xdf\xdf\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<H1", "\xff\xdf\xff", true, kHtml},
    Signature{"<DIV", "\xff\xdf\xdf\xdf", true, kHtml},
    Signature{"<FONT", "\xff\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<TABLE", "\xff\xdf\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<A", "\xff\xdf", true, kHtml},
    Signature{"<STYLE", "\xff\xdf\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<TITLE", "\xff\xdf\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<B", "\xff\xdf", true, kHtml},
    Signature{"<BODY", "\xff\xdf\xdf\xdf\xdf", true, kHtml},
    Signature{"<BR", "\xff\xdf\xdf", true, kHtml},
    Signature{"<P", "\xff\xdf", true, kHtml},
    Signature{"<!--", "", true, kHtml},
};

// Everything after the HTML tags, in the order the rules try them.
constexpr std::array kSignatures{
    Signature{"<?xml", "", true, "text/xml; charset=utf-8"},
    Signature{"%PDF-", "", false, "application/pdf"},
    Signature{"%!PS-Adobe-", "", false, "application/postscript"},
    Signature{"\xfe\xff", "", false, "text/plain; charset=utf-16be"},
    Signature{"\xff\xfe", "", false, "text/plain; charset=utf-16le"},
    Signature{"\xef\xbb\xbf", "", false, "text/plain; charset=utf-8"},
    // images
    Signature{"\x00\x00\x01\x00"sv, "", false, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, "", false, "image/x-icon"},
    Signature{"BM", "", false, "image/bmp"},
    Signature{"GIF87a", "", false, "image/gif"},
    Signature{"GIF89a", "", false, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
              false,
              "image/webp"},
    Signature{"\x89PNG\x0d\x0a\x1a\x0a", "", false, "image/png"},
    Signature{"\xff\xd8\xff", "", false, "image/jpeg"},
    // audio and video (mp4 and webm are checked by their own rules, after these)
    Signature{"FORM\x00\x00\x00\x00\x41IFF"sv,
              "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
              false,
              "audio/aiff"},
    Signature{"ID3", "", false, "audio/mpeg"},
    Signature{"OggS\x00"sv, "", false, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00\x41VI "sv,
              "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
              false,
              "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv,
              "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
              false,
              "audio/wave"},
};

// In the first row, 34 zero mask bytes over zero pattern bytes accept whatever stands there, so
// just the two letters after them decide. Content shorter than 36 bytes cannot match that row.
constexpr std::array kFontSignatures{
    // Embedded OpenType: "LP" after 34 bytes of header.
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv,
              false,
              "application/vnd.ms-fontobject"},
    Signature{"\x00\x01\x00\x00"sv, "", false, "font/ttf"},
    Signature{"OTTO", "", false, "font/otf"},
    Signature{"ttcf", "", false, "font/collection"},
    Signature{"wOFF", "", false, "font/woff"},
    Signature{"wOF2", "", false, "font/woff2"},
};

// These have to be tried before the scan for binary bytes, which would stop at 0x08 or 0x03 and
// report a generic type.
constexpr std::array kArchiveSignatures{
    Signature{"\x1f\x8b\x08", "", false, "application/x-gzip"},
    Signature{"PK\x03\x04", "", false, "application/zip"},
    Signature{"Rar!\x1a\x07\x00"sv, "", false, "application/x-rar-compressed"},
};

// Each byte is widened to uint32_t before the shift: as a promoted int, 0x80 or more shifted by 24
// would reach the sign bit. Four bytes must be present from i on.
uint32_t bigEndian32(std::string_view data, size_t i) {
    return uint32_t(at(data, i)) << 24 | uint32_t(at(data, i + 1)) << 16 |
           uint32_t(at(data, i + 2)) << 8 | uint32_t(at(data, i + 3));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view data) {
    // Twelve bytes hold the box size, "ftyp" and the first brand, so the fixed reads below stay
    // inside the data.
    if (data.size() < 12) return false;
    uint32_t boxSize = bigEndian32(data, 0);
    // The whole box must lie within the sniffed bytes. Being a multiple of 4, it also holds each
    // four-byte brand read below in full.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    // Bytes 12 to 15 are a version number, not a brand, so the further brands start at 16. A box
    // of 24 bytes has two of them, at 16 and 20.
    for (size_t read = 16; read < boxSize; read += 4) {
        if (data.substr(read, 3) == "mp4") return true;
    }
    return false;
}

// The length of an EBML variable-size integer, from the leading zero bits of its first byte.
size_t vintLength(std::string_view data, size_t index) {
    uint8_t mask = 0x80;
    size_t length = 1;
    // Each leading zero bit adds a byte: 0x84 gives 1, 0x42 gives 2, 0x01 gives 8. The result is
    // capped at the bytes left, and index must be below data.size() or the subtraction wraps.
    while (length < 8 && length < data.size() - index) {
        if (at(data, index) & mask) break;
        mask >>= 1;
        ++length;
    }
    return length;
}

// An EBML header whose DocType element (0x4282) says "webm".
bool isWebm(std::string_view data) {
    if (data.size() < 4 || data.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
    // Looks for the two identifier bytes at each offset below 38 instead of walking the elements
    // one by one. A value other than "webm" does not end the search.
    for (size_t i = 4; i < data.size() && i < 38; ++i) {
        if (i + 1 >= data.size() || at(data, i) != 0x42 || at(data, i + 1) != 0x82) continue;
        i += 2;
        if (i >= data.size()) return false;
        // Steps over the size field to the value: in 42 82 84 "webm", the byte 84 is a one-byte
        // size and the text follows it.
        i += vintLength(data, i);
        if (i + 4 >= data.size()) return false;
        size_t s = i;
        while (s < data.size() && at(data, s) == 0) ++s;  // the value may be padded
        // s can have reached the end of the data if only padding was left; substr then gives an
        // empty view, not an exception.
        if (data.substr(s, 4) == "webm") return true;
    }
    return false;
}

template <size_t N>
std::string_view firstMatch(std::string_view data, const std::array<Signature, N>& table) {
    // Each row has a non-empty type, so callers can take an empty result to mean that no row
    // matched.
    for (const Signature& sig : table) {
        if (matchAt(data, sig)) return sig.type;
    }
    return {};
}

}  // namespace

std::string_view sniffContentType(std::string_view content) {
    std::string_view data = content.substr(0, kSniffLength);
    for (const Signature& sig : kHtmlSignatures) {
        size_t end = matchAt(data, sig);
        // The terminator must be inside the data: "<html" with nothing after it is not HTML here.
        // The rule holds for comments as well, so "<!-- x" matches and "<!--x" does not.
        if (end && end < data.size() && isTagTerminator(at(data, end))) return sig.type;
    }
    // Runs before the scan for binary bytes, so UTF-16 text with a byte order mark is recognised
    // although its NUL bytes would look binary.
    if (auto type = firstMatch(data, kSignatures); !type.empty()) return type;
    if (isMp4(data)) return "video/mp4";
    if (isWebm(data)) return "video/webm";
    if (auto type = firstMatch(data, kFontSignatures); !type.empty()) return type;
    if (auto type = firstMatch(data, kArchiveSignatures); !type.empty()) return type;
    // Empty content has no byte to object to and ends up as plain text.
    for (char c : data) {
        if (isBinaryByte(uint8_t(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace statics
