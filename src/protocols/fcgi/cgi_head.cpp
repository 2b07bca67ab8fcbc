#include "protocols/fcgi/cgi_head.hpp"

#include "http/status.hpp"
#include "protocols/exchange/answer_fields.hpp"

#include <cstdint>

namespace web {

void composeCgiHead(std::string& out, const Response& response) {
    const int status = response.statusOrOk();
    out.clear();
    out.append("Status: ");
    appendDecimal(out, uint64_t(status));
    out.push_back(' ');
    out.append(reasonPhrase(status));
    out.append("\r\n");
    appendAnswerFields(out, response, status);
    out.append("\r\n");
}

}  // namespace web
