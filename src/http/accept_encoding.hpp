#pragma once

#include <string_view>

namespace http {

enum class Encoding { none, gzip, deflate };

// "gzip", "deflate" or the empty text.
std::string_view encodingName(Encoding e);

// Chooses the response encoding from an Accept-Encoding header value.
Encoding selectEncoding(std::string_view acceptEncoding);

}  // namespace http
