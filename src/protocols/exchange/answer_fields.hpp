#pragma once

#include "http/response.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace exchange {

// 1xx, 204 and 304 answers carry no body, and so no length.
bool bodyAllowed(int status);

// The Date header's value, formatted at most once per second per thread.
std::string_view httpDate();

// The whole Date line of a head, "Date: <value>\r\n", from the same once-a-second text.
std::string_view httpDateLine();

// Appends the number in decimal digits.
void appendDecimal(std::string& out, uint64_t n);

// Appends the handler's header lines of an answer with status `status`, as every protocol that
// writes its head in text gives them: their line breaks blanked; Connection, Date and
// Transfer-Encoding left out, which the protocol sets itself; the body's length where the
// status allows a body. A field set from a RenderedField is copied as its line, and so are the
// answer's rendered fields, as one block.
void appendAnswerFields(std::string& out, const http::Response& response, int status);

}  // namespace exchange
