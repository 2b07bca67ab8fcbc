#pragma once

#include "http/response.hpp"
#include "protocols/exchange/answer_fields.hpp"

#include <string>
#include <string_view>

namespace http1 {

// Appends the head of an answer to `out`, which may hold earlier answers: the status line, the
// handler's headers (their line breaks blanked; its Connection, Date and Transfer-Encoding left
// out, the server sets those), the body's length where the status allows a body, Date, and
// whether the connection stays.
void appendHead(std::string& out, const http::Response& response, bool keepAlive, bool http10);

// Appends the whole answer to `out` for a request the server refuses itself (400, 431, 501,
// 505): a plain-text body of the status, its reason phrase and the detail, with Date, and a close.
void appendRefusal(std::string& out, int status, std::string_view detail = {});

}  // namespace http1
