#include "protocols/http1/head_parser.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cstring>
#include <emmintrin.h>

namespace http1 {

namespace {

// The first byte at or after `at`, before `end`, that is a control character (HTAB aside) or
// DEL; `end` when there is none. Sixteen bytes at a time, where sixteen are left.
const char* firstControl(const char* at, const char* end) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i minusOne = _mm_set1_epi8(-1);
    for (;;) {
        while (end - at >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            // Signed compares: bytes from 0x80 on are negative, and are text (obs-text).
            const __m128i control =
                _mm_and_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpgt_epi8(bytes, minusOne));
            const int mask = _mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(bytes, del)));
            if (mask == 0) {
                at += 16;
                continue;
            }
            at += __builtin_ctz(unsigned(mask));
            break;
        }
        while (at < end) {
            const auto c = static_cast<unsigned char>(*at);
            if (c < 0x20 || c == 0x7f) break;
            ++at;
        }
        if (at == end || *at != '\t') return at;
        ++at;  // a tab is text within a value
    }
}

// The first CR or LF at or after `at`, or `end`.
const char* firstLineEnd(const char* at, const char* end) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const int mask =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        if (mask != 0) return at + __builtin_ctz(unsigned(mask));
        at += 16;
    }
    while (at < end && *at != '\r' && *at != '\n') ++at;
    return at;
}

bool isTargetChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
}

// Where a request target that starts at `at` ends (a space, or what may not be in one, or
// `end`), with what finishing the request looks for in it: where its query begins, and whether
// it holds an escape or a fragment.
struct TargetScan {
    const char* end;
    TargetMarks marks;
};

TargetScan scanTarget(const char* const begin, const char* const end) {
    const __m128i space = _mm_set1_epi8(0x21);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i minusOne = _mm_set1_epi8(-1);
    const __m128i question = _mm_set1_epi8('?');
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i hash = _mm_set1_epi8('#');
    TargetMarks marks;
    const char* at = begin;
    unsigned escapes = 0, fragments = 0;
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i stop =
            _mm_and_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpgt_epi8(bytes, minusOne));
        const unsigned stops =
            unsigned(_mm_movemask_epi8(_mm_or_si128(stop, _mm_cmpeq_epi8(bytes, del))));
        // Only the bytes before the stop are the target's.
        const unsigned in = stops ? (1u << __builtin_ctz(stops)) - 1 : 0xffffu;
        const unsigned queries = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, question))) & in;
        if (queries && marks.query == std::string_view::npos) {
            marks.query = size_t(at - begin) + size_t(__builtin_ctz(queries));
        }
        escapes |= unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, percent))) & in;
        fragments |= unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, hash))) & in;
        if (stops) {
            at += __builtin_ctz(stops);
            marks.escape = escapes != 0;
            marks.fragment = fragments != 0;
            return {at, marks};
        }
        at += 16;
    }
    for (; at < end && isTargetChar(*at); ++at) {
        if (*at == '?' && marks.query == std::string_view::npos) marks.query = size_t(at - begin);
        escapes |= *at == '%';
        fragments |= *at == '#';
    }
    marks.escape = escapes != 0;
    marks.fragment = fragments != 0;
    return {at, marks};
}

constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[size_t(c)] = base::isTokenChar(char(c));
    return table;
}();

// Where a token that starts at `at` ends.
const char* tokenEnd(const char* at, const char* end) {
    while (at < end && kTokenChars[static_cast<unsigned char>(*at)]) ++at;
    return at;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A value without the spaces and tabs around it: base::trim's job, without a search of its set
// of characters for each byte.
std::string_view trimBlanks(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && isBlank(*begin)) ++begin;
    while (end > begin && isBlank(end[-1])) --end;
    return {begin, size_t(end - begin)};
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether `name`, known to be `lower` letters and dashes, is it in any case.
bool sameName(std::string_view name, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if ((name[i] | 0x20) != lower[i]) return false;
    }
    return true;
}

// A Content-Length value: digits only, below 2^64.
std::optional<uint64_t> lengthValue(std::string_view value) {
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (!isDigit(c)) return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// A Connection field: a list of tokens (empty elements allowed), of which close and keep-alive
// are acted on; false when it is no such list.
bool readConnection(std::string_view list, bool& close, bool& keepAlive) {
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view element = trimBlanks(list.substr(0, comma));
        if (!element.empty()) {
            for (char c : element) {
                if (!base::isTokenChar(c)) return false;
            }
            if (base::iequals(element, "close")) close = true;
            if (base::iequals(element, "keep-alive")) keepAlive = true;
        }
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

// A Content-Length value: one length, or a list of equal ones, each below 2^64.
std::optional<uint64_t> lengthList(std::string_view list) {
    std::optional<uint64_t> length;
    for (;;) {
        const size_t comma = list.find(',');
        const std::optional<uint64_t> element = lengthValue(trimBlanks(list.substr(0, comma)));
        if (!element || (length && *length != *element)) return std::nullopt;
        length = element;
        if (comma == std::string_view::npos) return length;
        list.remove_prefix(comma + 1);
    }
}

// Whether the last coding a Transfer-Encoding value names is chunked, read as Beast's parser
// reads the list: names separated by commas, up to the first element that is not a bare name
// (one with parameters ends the list there); chunked before the last one means none is.
bool endsInChunked(std::string_view list) {
    const char* at = list.data();
    const char* const end = at + list.size();
    std::string_view last;
    bool chunkedBefore = false;
    for (;;) {
        while (at < end && (*at == ' ' || *at == '\t' || *at == ',')) ++at;
        const char* const nameEnd = tokenEnd(at, end);
        if (nameEnd == at) break;
        chunkedBefore = chunkedBefore || base::iequals(last, "chunked");
        last = {at, size_t(nameEnd - at)};
        at = nameEnd;
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        if (at < end && *at != ',') break;
    }
    return !chunkedBefore && base::iequals(last, "chunked");
}

struct RequestLine {
    std::string_view method, target;
    TargetMarks marks;
    int version = 11;
    size_t bytes = 0;  // with its CRLF
};

// The request line at the front of `bytes`, judged as far as it has come, the way Beast's
// parser, whose refusals these are, judges it: the method and the target byte by byte, the
// version once eight bytes of it are in (before the line's end is looked at).
HeadParse parseRequestLine(std::string_view bytes, RequestLine& out) {
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    // Most requests are GETs.
    const bool get = end - begin >= 4 && std::memcmp(begin, "GET ", 4) == 0;
    const char* const methodEnd = get ? begin + 3 : tokenEnd(begin, end);
    if (methodEnd == end) return HeadParse::needMore;
    if (methodEnd == begin || *methodEnd != ' ') return HeadParse::malformed;
    const char* const target = methodEnd + 1;
    const TargetScan scan = scanTarget(target, end);
    const char* const targetStop = scan.end;
    if (targetStop == end) return HeadParse::needMore;
    if (targetStop == target || *targetStop != ' ') return HeadParse::malformed;
    const char* const version = targetStop + 1;
    if (end - version < 8) return HeadParse::needMore;
    if (memcmp(version, "HTTP/1.", 7) != 0 || (version[7] != '0' && version[7] != '1')) {
        return HeadParse::badVersion;
    }
    // Anything but CRLF after it makes the version another one.
    const char* const cr = version + 8;
    if (end - cr < 2) return HeadParse::needMore;
    if (cr[0] != '\r' || cr[1] != '\n') return HeadParse::badVersion;
    out.method = {begin, size_t(methodEnd - begin)};
    out.target = {target, size_t(targetStop - target)};
    out.marks = scan.marks;
    out.version = version[7] == '1' ? 11 : 10;
    out.bytes = size_t(cr + 2 - begin);
    return HeadParse::done;
}

}  // namespace

HeadParser::HeadParser(exchange::ContextPool::Lease& context) : context_(context) {}

HeadParse HeadParser::parse(std::string_view bytes) {
    if (done_) return HeadParse::done;
    // The limit holds the request line, and then the fields, each on its own.
    if (!request_) {
        RequestLine line;
        const HeadParse verdict =
            parseRequestLine(bytes.substr(0, std::min(bytes.size(), kHeadLimit)), line);
        if (verdict == HeadParse::needMore && bytes.size() >= kHeadLimit) {
            return HeadParse::tooLarge;
        }
        if (verdict != HeadParse::done) return verdict;
        if (!context_) context_ = exchange::ContextPool::pool().take();
        request_ = &context_->request;
        facts_.version = line.version;
        facts_.target = line.marks;
        request_->method.assign(line.method);
        request_->target.assign(line.target);
        request_->version.assign(line.version == 10 ? std::string_view("HTTP/1.0")
                                                    : std::string_view("HTTP/1.1"));
        parsed_ = lineBytes_ = line.bytes;
    }
    const size_t limit = lineBytes_ + kHeadLimit;
    const HeadParse verdict = parseFields(bytes.substr(0, std::min(bytes.size(), limit)));
    if (verdict == HeadParse::needMore && bytes.size() >= limit) return HeadParse::tooLarge;
    return verdict;
}

HeadParse HeadParser::parseFields(std::string_view bytes) {
    const char* const end = bytes.data() + bytes.size();
    for (;;) {
        // A line is looked at once two of its bytes are in: the empty line, or a field.
        const char* const at = bytes.data() + parsed_;
        if (end - at < 2) return HeadParse::needMore;
        if (*at == '\r') {
            if (at[1] != '\n') return HeadParse::malformed;
            parsed_ += 2;
            facts_.keepAlive = facts_.version == 11 ? !closeAsked_ : keepAliveAsked_;
            done_ = true;
            return HeadParse::done;
        }
        // The name and the value are judged as they come.
        const char* const nameEnd = tokenEnd(at, end);
        if (nameEnd == end) return HeadParse::needMore;
        if (nameEnd == at || *nameEnd != ':') return HeadParse::malformed;
        std::string_view value;
        bool folded = false;
        const char* segment = nameEnd + 1;
        for (;;) {
            const char* const cr = firstControl(segment, end);
            if (cr == end) return HeadParse::needMore;
            if (*cr != '\r') return HeadParse::malformed;
            if (cr + 1 == end) return HeadParse::needMore;
            if (cr[1] != '\n') return HeadParse::malformed;
            // Whether the next line goes on with this value (an obsolete line folding) tells
            // where the field ends.
            if (cr + 2 == end) return HeadParse::needMore;
            const std::string_view part =
                trimBlanks(std::string_view(segment, size_t(cr - segment)));
            const bool goesOn = cr[2] == ' ' || cr[2] == '\t';
            if (!folded && !goesOn) {
                value = part;
            } else {
                // The folds become single spaces between the parts that hold text.
                if (!folded) folded_.clear();
                folded = true;
                if (!part.empty() && !folded_.empty()) folded_ += ' ';
                folded_ += part;
                value = folded_;
            }
            segment = cr + 2;
            if (!goesOn) break;
        }
        parsed_ = size_t(segment - bytes.data());
        if (!takeField({at, size_t(nameEnd - at)}, value)) return HeadParse::malformed;
    }
}

bool HeadParser::takeField(std::string_view name, std::string_view value) {
    request_->headers.add(name, value);
    switch (name.size()) {
        case 4:
            if (sameName(name, "host")) {
                ++facts_.hostFields;
                facts_.hostField = request_->headers.fields().size() - 1;
            }
            break;
        case 6:
            if (sameName(name, "expect")) {
                if (!expectSeen_) facts_.expectsContinue = base::iequals(value, "100-continue");
                expectSeen_ = true;
            }
            break;
        case 10:
            if (sameName(name, "connection")) {
                return readConnection(value, closeAsked_, keepAliveAsked_);
            }
            break;
        case 16:
            // An old name for Connection, which Beast's parser heeds as well.
            if (sameName(name, "proxy-connection")) {
                return readConnection(value, closeAsked_, keepAliveAsked_);
            }
            break;
        case 14:
            if (sameName(name, "content-length")) {
                if (facts_.chunked) return false;
                const std::optional<uint64_t> length = lengthList(value);
                // The same length again says nothing new; another one makes two framings.
                if (!length || (facts_.contentLength && facts_.contentLength != length)) {
                    return false;
                }
                facts_.contentLength = length;
            }
            break;
        case 17:
            // After chunked, or beside a length, a coding makes the framing ambiguous at once.
            if (sameName(name, "transfer-encoding")) {
                if (facts_.chunked || facts_.contentLength) return false;
                ++facts_.transferEncodingFields;
                facts_.chunked = endsInChunked(value);
            }
            break;
        default:
            break;
    }
    return true;
}

}  // namespace http1
