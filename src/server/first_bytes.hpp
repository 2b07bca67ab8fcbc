#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server {

// What a client's first bytes are, judged before any TLS state is made for the connection.
enum class FirstBytes : uint8_t {
    undecided,    // the start of a request line so far: more bytes will tell
    requestLine,  // plain HTTP: a method token, a space, and the target's first character
    other,        // anything else, a TLS record among it
};

// The most bytes judged: a method token that leaves no room in them for the space and the
// target's first character is taken for something else.
inline constexpr size_t kFirstBytesJudged = 32;

FirstBytes judgeFirstBytes(std::string_view bytes);

}  // namespace server
