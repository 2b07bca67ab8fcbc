#include "protocols/exchange/answer_fields.hpp"

#include "base/ascii.hpp"

#include <cstring>
#include <ctime>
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
void appendHeaderText(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out.append(text);
    if (!hasLineBreak(text)) return;
    for (auto c = out.begin() + ptrdiff_t(start); c != out.end(); ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
    }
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
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, size_t(end - p));
}

void appendAnswerFields(std::string& out, const http::Response& response, int status) {
    bool hasLength = false;
    for (const auto& f : response.headers.fields()) {
        if (!f.line.empty()) {
            out.append(f.line);
            continue;
        }
        if (base::iequals(f.name, "Content-Length")) {
            if (!bodyAllowed(status)) continue;
            hasLength = true;
            out.append(f.name);  // any spelling of that name is free of line breaks
        } else if (base::iequals(f.name, "Connection") || base::iequals(f.name, "Date") ||
                   base::iequals(f.name, "Transfer-Encoding")) {
            continue;
        } else {
            appendHeaderText(out, f.name);
        }
        out.append(": ");
        appendHeaderText(out, f.value);
        out.append("\r\n");
    }
    out.append(response.renderedFields);
    if (response.renderedLength) hasLength = true;
    if (!hasLength && bodyAllowed(status)) {
        out.append("Content-Length: ");
        appendDecimal(out, response.bodySize());
        out.append("\r\n");
    }
}

}  // namespace exchange
