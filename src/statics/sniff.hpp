#pragma once

#include <string_view>

namespace statics {

// The media type of content whose type is not known, judged from its first 512 bytes by the
// WHATWG MIME Sniffing rules for an unknown type (HTML and other scriptable types included).
// Never empty: "application/octet-stream" for binary data, else "text/plain; charset=utf-8".
std::string_view sniffContentType(std::string_view content);

}  // namespace statics
