#include "protocols/http1/response_head.hpp"

#include "http/status.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace web {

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

void appendNumber(std::string& out, uint64_t n) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = char('0' + n % 10);
        n /= 10;
    } while (n);
    out.append(p, size_t(end - p));
}

void appendStatusLine(std::string& out, int status) {
    out.append("HTTP/1.1 ");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
}

void appendDate(std::string& out) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
}

// The handler's fields but those the server sets itself, and the body's length where the
// status allows a body.
void appendFields(std::string& out, const Response& response, int status) {
    bool hasLength = false;
    for (const auto& f : response.headers.fields()) {
        if (base::iequals(f.name, "Content-Length")) {
            if (!bodyAllowed(status)) continue;
            hasLength = true;
        }
        if (base::iequals(f.name, "Connection") || base::iequals(f.name, "Date") ||
            base::iequals(f.name, "Transfer-Encoding")) {
            continue;
        }
        appendHeaderText(out, f.name);
        out.append(": ");
        appendHeaderText(out, f.value);
        out.append("\r\n");
    }
    if (!hasLength && bodyAllowed(status)) {
        out.append("Content-Length: ");
        appendNumber(out, response.bodySize());
        out.append("\r\n");
    }
}

}  // namespace

bool bodyAllowed(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

std::string_view httpDate() {
    thread_local time_t cachedSecond = 0;
    thread_local char text[40];
    thread_local size_t length = 0;
    time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm gmt;
        ::gmtime_r(&now, &gmt);
        length = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        cachedSecond = now;
    }
    return {text, length};
}

void appendHead(std::string& out, const Response& response, bool keepAlive, bool http10) {
    const int status = response.statusOrOk();
    appendStatusLine(out, status);
    appendFields(out, response, status);
    appendDate(out);
    if (!keepAlive) {
        out.append("Connection: close\r\n");
    } else if (http10) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
}

void composeCgiHead(std::string& out, const Response& response) {
    const int status = response.statusOrOk();
    out.clear();
    out.append("Status: ");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
    appendFields(out, response, status);
    out.append("\r\n");
}

void appendRefusal(std::string& out, int status, std::string_view detail) {
    const std::string_view reason = reasonPhrase(status);
    const size_t bodyLength = 4 + reason.size() + (detail.empty() ? 0 : 2 + detail.size());
    appendStatusLine(out, status);
    out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
    appendNumber(out, bodyLength);
    out.append("\r\n");
    appendDate(out);
    out.append("Connection: close\r\n\r\n");
    appendNumber(out, uint64_t(status));
    out.push_back(' ');
    out.append(reason);
    if (!detail.empty()) out.append(": ").append(detail);
}

}  // namespace web
