#pragma once

#include "http/response.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Copies a piece of a head to `at`: where it ends. The pieces are mostly short, so one of up to
// 16 bytes is moved in two words that may overlap, in place of a call.
inline char* putText(char* at, std::string_view text) {
    const char* const from = text.data();
    const size_t n = text.size();
    if (n >= 8 && n <= 16) {
        uint64_t front, back;
        std::memcpy(&front, from, 8);
        std::memcpy(&back, from + n - 8, 8);
        std::memcpy(at, &front, 8);
        std::memcpy(at + n - 8, &back, 8);
    } else if (n > 0) {
        std::memcpy(at, from, n);
    }
    return at + n;
}

}  // namespace exchange
