#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace http {

// The request methods the server knows, compared byte for byte; anything else gets 405.
inline constexpr std::array<std::string_view, 16> kRecognisedMethods = {
    "GET",
    "POST",
    "PUT",
    "DELETE",
    "PATCH",
    "OPTIONS",
    "HEAD",
    "TRACE",
    "CONNECT",
    "MKCOL",
    "COPY",
    "MOVE",
    "PROPFIND",
    "PROPPATCH",
    "LOCK",
    "UNLOCK",
};

inline bool isRecognisedMethod(std::string_view method) {
    return std::find(kRecognisedMethods.begin(), kRecognisedMethods.end(), method) !=
           kRecognisedMethods.end();
}

}  // namespace http
