/*
 * Cuts a request target into path, query and authority, and checks the syntax of host values. The
 * parts are views into the caller's text, so they last only as long as it does. Splitting
 * validates nothing: the fragment and host checks are separate calls.
 */
#include "http/target.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace http {

namespace {

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters a reg-name holds besides its percent escapes: unreserved and sub-delims.
constexpr std::array<bool, 256> kRegNameChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[size_t(c)] = isAlpha(char(c)) || isDigit(char(c));
    // The cast to uint8_t keeps bytes above 0x7f from becoming negative indexes where char is
    // signed.
    for (char c : std::string_view("-._~!$&'()*+,;=")) table[uint8_t(c)] = true;
    return table;
}();

// reg-name (RFC 3986 section 3.2.2), which also covers IPv4 addresses.
bool validRegName(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '%') {
            // An escape needs two characters after it: in "a%4" the sum 1 + 2 reaches the size 3,
            // so it is refused.
            if (i + 2 >= name.size() || base::hexValue(name[i + 1]) < 0 ||
                base::hexValue(name[i + 2]) < 0)
                return false;
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
            continue;
        }
        if (!kRegNameChars[uint8_t(c)]) return false;
    }
    return true;
}

}  // namespace

TargetParts splitTarget(std::string_view target) {
    TargetParts parts;
    if (!target.empty() && target.front() != '/') {
        const size_t scheme = target.find("://");
        // "*" and "example.com:443" end here with every part empty.
        if (scheme == std::string_view::npos) return parts;
        target.remove_prefix(scheme + 3);
        const size_t slash = target.find_first_of("/?");
        parts.authority = target.substr(0, slash);
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    const size_t q = target.find('?');
    parts.path = target.substr(0, q);
    if (q != std::string_view::npos) parts.query = target.substr(q + 1);
    return parts;
}

bool targetHoldsFragment(std::string_view target) {
    return target.find('#') != std::string_view::npos;
}

bool validHost(std::string_view host) {
    std::string_view name = host;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        // inet_pton wants a terminated string, which a view does not promise.
        const std::string literal(host.substr(1, close - 1));
        in6_addr address;
        if (::inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
        name = {};
        host.remove_prefix(close + 1);
        if (host.empty()) return true;
        if (host.front() != ':') return false;
    } else {
        // The first colon splits name from port, so "a.b:80" leaves ":80" in host. An IPv6 address
        // without brackets, such as "::1", fails below because its second colon is not a digit.
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
        if (!validRegName(name)) return false;
        if (host.empty()) return true;
    }
    // ":" and the port, which may be empty.
    for (char c : host.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

}  // namespace http
