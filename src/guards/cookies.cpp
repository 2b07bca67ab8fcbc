/*
 * Reads cookies from request headers and builds Set-Cookie values for the session and XSRF guards.
 * Lookup walks the Cookie fields in order and hands back a view into the header text, without
 * decoding it. Building joins the parts as given and escapes nothing, so names and attributes from
 * configuration have to pass the two validators first.
 */
#include "guards/cookies.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace guards {

namespace {

// Takes one "name=value" pair per round and returns the first match. In `a=1; b="x"` a search for
// b skips a=1, trims the second pair and returns x without its quotes. The result points into
// field's text and must not outlive it.
std::optional<std::string_view> findIn(std::string_view field, std::string_view name) {
    while (!field.empty()) {
        size_t end = field.find(';');
        std::string_view pair = base::trim(field.substr(0, end), base::kBlanks);
        // Moves on before any continue, so each round shortens the field. Without the npos case,
        // end + 1 would wrap to 0 and the last pair would be read forever.
        field = end == std::string_view::npos ? std::string_view() : field.substr(end + 1);
        size_t eq = pair.find('=');
        // The name match is case-sensitive, and a pair without "=" is skipped. Just the first "="
        // splits, so a value may contain more of them.
        if (eq == std::string_view::npos || base::trim(pair.substr(0, eq), base::kBlanks) != name)
            continue;
        std::string_view value = base::trim(pair.substr(eq + 1), base::kBlanks);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate(std::chrono::system_clock::time_point when) {
    // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). Fixed English names keep the
    // date independent of the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text,
                  sizeof text,
                  "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[utc.tm_wday],
                  utc.tm_mday,
                  kMonths[utc.tm_mon],
                  utc.tm_year + 1900,
                  utc.tm_hour,
                  utc.tm_min,
                  utc.tm_sec);
    return text;
}

}  // namespace

std::optional<std::string_view> findCookie(const http::Headers& headers, std::string_view name) {
    for (const auto& field : headers.fields()) {
        if (!base::iequals(field.name, "Cookie")) continue;
        // A cookie with an empty value still counts as found, which ends the search.
        if (auto value = findIn(field.value, name)) return value;
    }
    return std::nullopt;
}

std::string setCookieValue(std::string_view name,
                           std::string_view value,
                           const CookieAttributes& attributes,
                           std::chrono::system_clock::time_point now) {
    std::string text;
    text.reserve(name.size() + value.size() + 96);
    text.append(name).append("=").append(value);
    if (!attributes.path.empty()) text.append("; Path=").append(attributes.path);
    if (!attributes.domain.empty()) text.append("; Domain=").append(attributes.domain);
    // An age of 3600 at 08:49:37 gives Expires at 09:49:37 and Max-Age=3600. Beyond the bound,
    // Expires stops at 36600 days while Max-Age still carries the full number.
    if (attributes.maxAge > 0) {
        // Bounded so that an absurd age can't overflow the clock.
        constexpr int64_t kLongestExpiry = int64_t(100) * 366 * 24 * 3600;
        auto age = std::chrono::seconds(std::min(attributes.maxAge, kLongestExpiry));
        text.append("; Expires=").append(httpDate(now + age));
        text.append("; Max-Age=").append(std::to_string(attributes.maxAge));
    }
    if (attributes.httpOnly) text.append("; HttpOnly");
    if (attributes.secure) text.append("; Secure");
    if (!attributes.sameSite.empty()) text.append("; SameSite=").append(attributes.sameSite);
    return text;
}

bool validCookieName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool validCookieAttribute(std::string_view value) {
    for (char c : value) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and be refused as controls. An empty value passes, which lets an unset domain through.
        if (c == ';' || c == ',' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20 ||
            c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace guards
