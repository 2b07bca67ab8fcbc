#pragma once

#include "http/accept_encoding.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Compresses a whole buffer: a gzip stream (RFC 1952) or a zlib stream (RFC 1950) at the
// DEFLATE level 0 to 9. Encoding::none returns the input.
std::string compress(std::string_view data, Encoding encoding, int level);

// Decompresses a gzip stream into at most maxSize bytes. None when the stream is malformed;
// tooLarge is set when it would inflate beyond maxSize.
std::optional<std::string> gunzip(std::string_view data, size_t maxSize, bool& tooLarge);

}  // namespace http
