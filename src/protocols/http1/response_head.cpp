/*
 * Writes response heads and complete refusal answers onto the end of the caller's buffer. Both
 * start with a status line, copied from a table when the status is in it and rendered on the spot
 * otherwise. The connection part comes last in the head because it also writes the blank line that
 * ends it.
 */
#include "protocols/http1/response_head.hpp"

#include "http/status.hpp"
#include "protocols/exchange/answer_fields.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace http1 {

namespace {

void renderStatusLine(std::string& out, int status) {
    out.append("HTTP/1.1 ");
    exchange::appendDecimal(out, uint64_t(status));
    out.push_back(' ');
    out.append(http::reasonPhrase(status));
    out.append("\r\n");
}

// The status lines of 100 to 599, rendered once; any other status is rendered per answer.
constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 599;

// Made before main runs (the reason phrases are constants), so a look-up checks no guard.
const std::vector<std::string> kStatusLines = [] {
    // One slot for each status, both ends included: 599 - 100 + 1 = 500 strings, with 404 at index
    // 304.
    std::vector<std::string> rendered(kLastStatus - kFirstStatus + 1);
    for (int s = kFirstStatus; s <= kLastStatus; ++s) {
        renderStatusLine(rendered[size_t(s - kFirstStatus)], s);
    }
    return rendered;
}();

// The rendered status line, or none for a status outside the table.
std::string_view statusLine(int status) {
    if (status < kFirstStatus || status > kLastStatus) return {};
    return kStatusLines[size_t(status - kFirstStatus)];
}

void appendStatusLine(std::string& out, int status) {
    const std::string_view line = statusLine(status);
    // Empty can only mean outside the table, since each rendered line begins with "HTTP/1.1 ".
    if (line.empty()) return renderStatusLine(out, status);
    out.append(line);
}

void appendDate(std::string& out) {
    out.append(exchange::httpDateLine());
}

}  // namespace

void appendHead(std::string& out, const http::Response& response, bool keepAlive, bool http10) {
    const int status = response.statusOrOk();
    appendStatusLine(out, status);
    exchange::appendAnswerFields(out, response, status);
    appendDate(out);
    // HTTP/1.1 keeps a connection open by default, so staying needs no field there, while an
    // HTTP/1.0 client has to be told.
    if (!keepAlive) {
        out.append("Connection: close\r\n\r\n");
    } else if (http10) {
        out.append("Connection: keep-alive\r\n\r\n");
    } else {
        out.append("\r\n");
    }
}

void appendRefusal(std::string& out, int status, std::string_view detail) {
    const std::string_view reason = http::reasonPhrase(status);
    // Must equal the body appended below: 4 is a three-digit status and a space, 2 is the ": "
    // before a detail. An 11-character reason with an 8-character detail gives 4 + 11 + 2 + 8 =
    // 25.
    const size_t bodyLength = 4 + reason.size() + (detail.empty() ? 0 : 2 + detail.size());
    appendStatusLine(out, status);
    out.append("Content-Type: text/plain; charset=utf-8\r\nContent-Length: ");
    exchange::appendDecimal(out, bodyLength);
    out.append("\r\n");
    appendDate(out);
    out.append("Connection: close\r\n\r\n");
    exchange::appendDecimal(out, uint64_t(status));
    out.push_back(' ');
    out.append(reason);
    if (!detail.empty()) out.append(": ").append(detail);
}

}  // namespace http1
