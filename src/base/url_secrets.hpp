#pragma once

#include <string>
#include <string_view>

namespace base {

// What a secret in a URL shows instead.
inline constexpr std::string_view kRedactedSecret = "redacted";

// The URL as it may be shown to anyone: its user information (everything before the last "@"
// ahead of the host, with or without a scheme, since a password may hold "/", "?" or "#"
// unescaped) and the values of query parameters whose names hold "pass", "pwd", "secret",
// "token" or "key" (in any case) read "redacted". A URL with neither is returned as it is.
std::string redactUrlSecrets(std::string_view url);

}  // namespace base
