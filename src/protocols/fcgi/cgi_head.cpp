/*
 * Writes the status line, fields and closing blank line of an answer into a string the caller
 * reuses.
 */
#include "protocols/fcgi/cgi_head.hpp"

#include "http/status.hpp"
#include "protocols/exchange/answer_fields.hpp"

#include <cstdint>

namespace fcgi {

void composeCgiHead(std::string& out, const http::Response& response) {
    const int status = response.statusOrOk();
    out.clear();
    out.append("Status: ");
    exchange::appendDecimal(out, uint64_t(status));
    out.push_back(' ');
    out.append(http::reasonPhrase(status));
    out.append("\r\n");
    exchange::appendAnswerFields(out, response, status);
    // Ends the head; writeAnswer may append a small body right behind it.
    out.append("\r\n");
}

}  // namespace fcgi
