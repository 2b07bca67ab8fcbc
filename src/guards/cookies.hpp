#pragma once

#include "http/headers.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace guards {

// The value of the first cookie named exactly `name` in the request's Cookie fields, with
// surrounding double quotes removed; none when there is no such cookie.
std::optional<std::string_view> findCookie(const http::Headers& headers, std::string_view name);

struct CookieAttributes {
    std::string_view path = "/";
    std::string_view domain;  // empty: none
    int64_t maxAge = 0;       // seconds; 0: a session cookie (no Max-Age, no Expires)
    bool secure = false;
    bool httpOnly = false;
    std::string_view sameSite;  // empty: none
};

// A Set-Cookie field value; Expires is `now` plus the maximum age.
std::string setCookieValue(std::string_view name,
                           std::string_view value,
                           const CookieAttributes& attributes,
                           std::chrono::system_clock::time_point now);

// True for a name usable as a cookie name (an HTTP token).
bool validCookieName(std::string_view name);

// True for an attribute value that can't break out of its attribute (no ";", controls, blanks).
bool validCookieAttribute(std::string_view value);

}  // namespace guards
