#include "protocols/exchange/answer_fields.hpp"

#include "base/ascii.hpp"

#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

namespace exchange {

namespace {

// Whether the text holds a CR or an LF, looked for eight bytes at a time.
bool hasLineBreak(std::string_view text) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighBits = 0x8080808080808080;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // A byte of the word equal to CR or LF is a zero byte of cr or lf.
        const uint64_t cr = word ^ (kOnes * '\r');
        const uint64_t lf = word ^ (kOnes * '\n');
        if ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighBits) return true;
    }
    for (; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') return true;
    }
    return false;
}

// Header values never carry a line break onto the wire.
char* putHeaderText(char* at, std::string_view text) {
    char* const end = putText(at, text);
    if (!hasLineBreak(text)) return end;
    for (char* c = at; c != end; ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
    }
    return end;
}

constexpr size_t kMostDecimalDigits = 20;  // of a 64-bit number

char* putDecimal(char* at, uint64_t n) {
    char digits[kMostDecimalDigits];
    char* const end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    return putText(at, {p, size_t(end - p)});
}

constexpr std::string_view kLengthName = "Content-Length: ";

// How a listed field of an answer goes into its head.
enum class FieldRole : uint8_t {
    text,          // as it is, its line breaks blanked
    length,        // the body's length: only where the status allows a body
    protocolsOwn,  // Connection, Date, Transfer-Encoding: the protocol writes its own
};

// By the name's length first, so most names are told with one comparison of sizes.
FieldRole roleOf(std::string_view name) {
    switch (name.size()) {
        case 4:
            if (base::iequals(name, "Date")) return FieldRole::protocolsOwn;
            break;
        case 10:
            if (base::iequals(name, "Connection")) return FieldRole::protocolsOwn;
            break;
        case 14:
            if (name == "Content-Length" || base::iequals(name, "Content-Length")) {
                return FieldRole::length;
            }
            break;
        case 17:
            if (base::iequals(name, "Transfer-Encoding")) return FieldRole::protocolsOwn;
            break;
        default:
            break;
    }
    return FieldRole::text;
}

}  // namespace

std::string_view httpDateLine() {
    constexpr std::string_view kName = "Date: ";
    thread_local time_t cachedSecond = 0;
    thread_local char text[48];
    thread_local size_t length = 0;
    time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm gmt;
        ::gmtime_r(&now, &gmt);
        std::memcpy(text, kName.data(), kName.size());
        length = kName.size() + ::strftime(text + kName.size(),
                                           sizeof text - kName.size() - 2,
                                           "%a, %d %b %Y %H:%M:%S GMT",
                                           &gmt);
        text[length++] = '\r';
        text[length++] = '\n';
        cachedSecond = now;
    }
    return {text, length};
}

std::string_view httpDate() {
    const std::string_view line = httpDateLine();
    return line.substr(6, line.size() - 8);
}

bool bodyAllowed(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

void appendDecimal(std::string& out, uint64_t n) {
    char digits[kMostDecimalDigits];
    out.append(digits, size_t(putDecimal(digits, n) - digits));
}

// The listed fields are written in one pass, into room made once for them; the rendered ones,
// one block, are appended as they are.
void appendAnswerFields(std::string& out, const http::Response& response, int status) {
    const bool withBody = bodyAllowed(status);
    bool hasLength = response.renderedLength;
    const std::span<const http::Headers::Field> fields = response.headers.fields();
    if (!fields.empty()) {
        size_t bound = 0;
        for (const auto& f : fields) {
            bound += f.line.empty() ? f.name.size() + f.value.size() + 4 : f.line.size();
        }
        const size_t start = out.size();
        out.resize(start + bound);
        char* at = out.data() + start;
        for (const auto& f : fields) {
            if (!f.line.empty()) {
                at = putText(at, f.line);
                continue;
            }
            switch (roleOf(f.name)) {
                case FieldRole::protocolsOwn:
                    continue;
                case FieldRole::length:
                    if (!withBody) continue;
                    hasLength = true;
                    at = putText(at, f.name);  // any spelling of that name is free of line breaks
                    break;
                case FieldRole::text:
                    at = putHeaderText(at, f.name);
                    break;
            }
            at = putText(at, ": ");
            at = putHeaderText(at, f.value);
            at = putText(at, "\r\n");
        }
        out.resize(size_t(at - out.data()));
    }
    if (!response.renderedFields.empty()) out.append(response.renderedFields);
    if (!hasLength && withBody) {
        char line[kLengthName.size() + kMostDecimalDigits + 2];
        char* at = putText(line, kLengthName);
        at = putDecimal(at, response.bodySize());
        at = putText(at, "\r\n");
        out.append(line, size_t(at - line));
    }
}

}  // namespace exchange
